#pragma once
// The gateway's replies on the control connection: a bare reply name, or a JSON body
// that fills TunnelInfo and the session flags, the resource tables or the security
// associations of the UDP data tunnel.
#include <cstdint>
#include <string_view>

#include "client/core/json_items.h"
#include "client/tunnel/packet_protection.h"

enum ReplyKind : int32_t {
  REPLY_NAME = 0,
  REPLY_TUNNEL_INFO = 1,
  REPLY_USER_RESOURCE = 2,
  REPLY_SA_INFO = 3,
};

// Results besides 0 (done) and -1 (failed or malformed); other negative values of
// the gateway's "Result" are passed on unchanged.
constexpr int32_t kReplyLoginAgain = -4;
constexpr int32_t kReplyPoolUsedUp = -5;

// message: a whole reply as ReadPacket leaves it (terminated by a zero byte).
int32_t Parse_response_data(const char* message, int32_t kind, int32_t hasJson,
                            TunnelSaInfo* saInfo);
// The same over a message of known length.
int32_t ParseResponseData(std::string_view message, int32_t kind, int32_t hasJson,
                          TunnelSaInfo* saInfo);
