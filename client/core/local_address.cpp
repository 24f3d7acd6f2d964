/*
 * Defines the shared address buffer, zero-filled so that it reads as an empty text until it is
 * written.
 */
#include "client/core/local_address.h"

char localAddress[kAddressTextBytes] = {};
