#include "client/net/resources.h"

int32_t fullTunnel = 0;
