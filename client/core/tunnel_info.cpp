/*
 * Defines the run's one tunnel record, zero-initialised, and the four session flags, each starting
 * at -1.
 */
#include "client/core/tunnel_info.h"

TunnelInfoRecord TunnelInfo{};
int32_t OnlyVPN = -1;
int32_t TCPTunnel = -1;
int32_t EnableLog = -1;
int32_t EnableForm = -1;
