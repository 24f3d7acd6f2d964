#pragma once
// What every login request shares: the gateway's URLs, the limits a thread puts on its
// requests, and one exchange through the HTTP client into a bounded reply buffer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/http/internet_http_client.h"

namespace platform {
class Event;
}

// The reply buffer of the login requests that read their reply's body; a body that
// does not fit fails the request.
constexpr uint32_t kLoginReplyBytes = 5120;
// A cookie that lasts, and one that deletes.
constexpr char kCookieLasting[] = "; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT";
constexpr char kCookieExpired[] = "; path=/;expires=Thu, 01-Jan-1900 00:00:01 GMT";

// "https://<host>:<port><path>"; an IPv6 literal host gets its brackets.
std::string GatewayUrl(std::string_view host, uint16_t port, std::string_view path);
// The same for the gateway of ClientSettings.
std::string SettingsGatewayUrl(std::string_view path);

// Limits for the login requests made on the calling thread while an object of this
// class lives: a connect and a total time-out, and an event that cancels a request
// under way. The supervisor's re-login uses them so that a silent gateway never holds
// the program's exit; the login windows' requests go without.
class ScopedLoginRequestLimits {
 public:
  ScopedLoginRequestLimits(const platform::Event* stop, uint32_t connectTimeoutMs, uint32_t totalTimeoutMs);
  ~ScopedLoginRequestLimits();
  ScopedLoginRequestLimits(const ScopedLoginRequestLimits&) = delete;
  ScopedLoginRequestLimits& operator=(const ScopedLoginRequestLimits&) = delete;

 private:
  const platform::Event* savedStop_;
  uint32_t savedConnect_;
  uint32_t savedTotal_;
};

// The limits of the calling thread (all zero / null when it set none).
struct LoginRequestLimits {
  const platform::Event* stop = nullptr;
  uint32_t connectTimeoutMs = 0;
  uint32_t totalTimeoutMs = 0;
};
LoginRequestLimits CurrentLoginRequestLimits();

// Gives a client the limits of the calling thread.
void ApplyLoginRequestLimits(InternetHttpClient& client);

// One request with the buffer sink: SetUrl, verb, the thread's limits, SendRequest.
// The reply body lands zero-terminated in reply. True when the request succeeded; the
// reply's headers then stay readable through client until it is closed.
bool SendGatewayRequest(InternetHttpClient& client, const std::string& url, const char* verb,
                        std::string_view body, std::span<char> reply);
// The same for a request judged by its reply headers alone (the login steps): the body
// is read and dropped, whatever its size.
bool SendGatewayRequestForHeaders(InternetHttpClient& client, const std::string& url, const char* verb,
                                  std::string_view body);

// Stores the session cookie for the gateway of ClientSettings ("https://host:port/").
void SetSessionCookie(std::string_view sessionId, const char* attributes = kCookieLasting);
