#include "client/tunnel/gateway_connection.h"

char localAddress[65] = {};
