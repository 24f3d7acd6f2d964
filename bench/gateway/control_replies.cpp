/*
 * Builds the fixed HTTP-style replies the benchmark gateway returns on its control connection.
 * MakeControlReplies fills three JSON bodies from a SessionGrant: the tunnel settings, the
 * resource network, and both ESP associations through SaJson. It wraps each of those bodies and
 * each fixed body with FrameReply, and keys the results by request target. The map's std::less<>
 * comparator lets a caller look a target up with a string_view without building a std::string.
 */
#include "bench/gateway/control_replies.h"

#include <cstdio>

namespace benchgw {
namespace {

// Key bytes go into the JSON as raw characters, exactly length of them, embedded zero bytes
// included.
std::string KeyText(const uint8_t* key, size_t length) {
  return std::string(reinterpret_cast<const char*>(key), length);
}

std::string SaJson(const EspAssociation& sa) {
  return "{\"SPI\": " + std::to_string(sa.spi) + ", \"AuthKey\": \"" +
         KeyText(sa.authKey, sizeof sa.authKey) + "\", \"EncKey\": \"" +
         KeyText(sa.encKey, sizeof sa.encKey) + "\"}";
}

}  // namespace

std::string FrameReply(std::string_view name, std::string_view body) {
  std::string reply = "HTTP/1.1 200 ";
  reply.append(name);
  // Content-Length is the body's byte count, so an empty body gives Content-Length: 0 and the
  // reply ends at the blank line.
  reply += "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply.append(body);
  return reply;
}

std::map<std::string, std::string, std::less<>> MakeControlReplies(const SessionGrant& grant) {
  const std::string tunnelInfo =
      "{\"Result\": 0, \"VirIP\": \"" + grant.virtualAddress + "\", \"VirMask\": \"" +
      grant.virtualMask + "\", \"OnlyVPN\": 0, \"TCPTunnel\": 1, \"EnableLog\": 0, " +
      "\"EnableForm\": 0, \"DNS\": {\"Main\": \"" + grant.dnsServer + "\", \"Spare\": \"\"}}";
  const std::string resources = "{\"Result\": 0, \"ResourceGroups\": [{\"IP\": [{\"Net\": \"" +
                                grant.resourceNet + "\", \"Mask\": \"" + grant.resourceMask +
                                "\", \"access_contrl\": 0}]}]}";
  const std::string saInfo =
      "{\"Result\": 0, \"OUT\": " + SaJson(grant.out) + ", \"IN\": " + SaJson(grant.in) + "}";
  return {
      // Host checks off, no periodic re-check, no device classes.
      {"/sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST",
       FrameReply("SSLVPN_SEC_POLICY", "<body>000\r\n0\r\n</body>")},
      {"/sslvpn/action/TunnelInfo", FrameReply("SSLVPN_IP_TUNNEL_INFO", tunnelInfo)},
      {"/sslvpn/action/UserResource", FrameReply("SSLVPN_IP_USER_RESOURCE", resources)},
      {"/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST",
       FrameReply("SSLVPN_USBKEY_NO_USABLE_CFG", "<html><body></body></html>")},
      {"/sslvpn/action/SAInfo", FrameReply("SSLVPN_IP_SA_INFO", saInfo)},
      {"/virtualRequest/SSLVPN_KEEP_ALIVE", FrameReply("SSLVPN_IP_SERVER_KEEP_ALIVE", "")},
      {"/sslvpn/SSLVPN_IP_RES_ACCESS_LOG", FrameReply("SSLVPN_IP_RES_ACCESS_LOG_RESP", "")},
  };
}

}  // namespace benchgw
