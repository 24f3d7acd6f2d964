/*
 * Parses the gateway's SA info reply and keys the tunnel's packet protection with its inbound and
 * outbound SPIs.
 */
#include "client/tunnel/sa_info_handler.h"

#include "client/core/log.h"
#include "client/tunnel/control_replies.h"
#include "client/tunnel/packet_protection.h"

int32_t ProcessSaInfo(const char* message) {
  TunnelSaInfo sa{};
  // A negative parse result returns 0 before any keying is tried.
  if (Parse_response_data(message, REPLY_SA_INFO, 1, &sa) < 0) return 0;
  if (ipsec_init(sa.inSpi, sa.outSpi) != 0) {
    LogError("ipsec_init failed return -1");
    return 0;
  }
  return 1;
}
