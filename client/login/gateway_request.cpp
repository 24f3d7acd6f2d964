/*
 * Builds the gateway's URLs and runs single login requests through InternetHttpClient, each under
 * the calling thread's limits. ScopedLoginRequestLimits writes a stop event and two time-outs into
 * a per-thread record and puts back the earlier values when it dies, so scopes nest.
 * ApplyLoginRequestLimits copies that record into a client, and Send does so on every request,
 * whichever sink it uses.
 */
#include "client/login/gateway_request.h"

#include "client/core/settings.h"
#include "client/login/login_reply.h"
#include "common/http/cookie_store.h"
#include "platform/text.h"

namespace {

// Each thread has its own copy; a thread that never made a scope sees a null stop and zero
// time-outs.
thread_local LoginRequestLimits threadLimits;

}  // namespace

std::string GatewayUrl(std::string_view host, uint16_t port, std::string_view path) {
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with("[");
  std::string url = "https://";
  if (bracket) url += "[";
  url += host;
  if (bracket) url += "]";
  url += ":" + std::to_string(port);
  url += path;
  return url;
}

std::string SettingsGatewayUrl(std::string_view path) {
  return GatewayUrl(platform::FieldText(ClientSettings.host), ClientSettings.port, path);
}

// The old values are saved before they are overwritten, so an inner scope's destructor brings back
// the outer scope's limits.
ScopedLoginRequestLimits::ScopedLoginRequestLimits(const platform::Event* stop, uint32_t connectTimeoutMs,
                                                   uint32_t totalTimeoutMs)
    : savedStop_(threadLimits.stop),
      savedConnect_(threadLimits.connectTimeoutMs),
      savedTotal_(threadLimits.totalTimeoutMs) {
  threadLimits = {stop, connectTimeoutMs, totalTimeoutMs};
}

ScopedLoginRequestLimits::~ScopedLoginRequestLimits() {
  threadLimits = {savedStop_, savedConnect_, savedTotal_};
}

LoginRequestLimits CurrentLoginRequestLimits() { return threadLimits; }

void ApplyLoginRequestLimits(InternetHttpClient& client) {
  const LoginRequestLimits& l = threadLimits;
  // A connect time-out of 0 leaves the client's own connect setting as it was, while the total
  // time-out and stop event are always overwritten, even with 0 or null.
  if (l.connectTimeoutMs) {
    client.m_bUseTimeout = 1;
    client.m_dwTimeout = l.connectTimeoutMs;
  }
  client.m_dwTotalTimeout = l.totalTimeoutMs;
  client.m_pStopEvent = l.stop;
}

namespace {

bool Send(InternetHttpClient& client, const std::string& url, const char* verb, std::string_view body,
          std::span<char> destination, InternetHttpClient::DataSink sink) {
  if (!client.SetUrl(url)) return false;
  client.m_strVerb = verb;
  ApplyLoginRequestLimits(client);
  // The destination's capacity goes to SendRequest as the size the sink may fill.
  uint32_t size = static_cast<uint32_t>(destination.size());
  // An empty body is sent as a null pointer with length 0.
  return client.SendRequest(destination.data(), &size, nullptr, 0, body.empty() ? nullptr : body.data(),
                            static_cast<uint32_t>(body.size()), sink) == 1;
}

}  // namespace

bool SendGatewayRequest(InternetHttpClient& client, const std::string& url, const char* verb,
                        std::string_view body, std::span<char> reply) {
  // With no room for even the terminator the request is not made; the early zero leaves an empty
  // string in reply if the request fails before anything is written.
  if (reply.empty()) return false;
  reply[0] = '\0';
  return Send(client, url, verb, body, reply, &InternetHttpClient::OnDataToBuffer);
}

bool SendGatewayRequestForHeaders(InternetHttpClient& client, const std::string& url, const char* verb,
                                  std::string_view body) {
  // Send needs a destination span, so one dummy byte stands in; OnDataDiscarded drops the body.
  char unused = '\0';
  return Send(client, url, verb, body, {&unused, 1}, &InternetHttpClient::OnDataDiscarded);
}

void SetSessionCookie(std::string_view sessionId, const char* attributes) {
  // Gives "Quorix_SSLID=<id>" followed by the attributes, kCookieLasting unless another is passed.
  std::string text = std::string(kSessionCookieName) + "=" + std::string(sessionId) + attributes;
  InternetSetCookie(SettingsGatewayUrl("/"), nullptr, text);
}
