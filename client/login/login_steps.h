#pragma once
// The login steps: each is one HTTPS exchange with the gateway of ClientSettings (host,
// port) that returns the next step the gateway asks for. The gateway answers in reply
// headers: "x-errcode" refuses (the code lands in lastAuthErrorCode), the cookie
// "Quorix_SSLID" carries the new session id (stored in ClientSettings.sessionId), and
// a word in "Location" names the next step.
//
// Every step blocks its thread for one request. Requests made on a thread that holds
// ScopedLoginRequestLimits (gateway_request.h) obey its time-outs and stop event.
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

class ClientCertificate;

// A login step as a bit value, or how the login ended.
enum AuthStep : int32_t {
  AUTH_REFUSED = -2,  // the gateway refused, its code in lastAuthErrorCode
  AUTH_FAILED = -1,
  AUTH_DONE = 0,      // logged in: the session id stands in ClientSettings.sessionId
  AUTH_ACCOUNT = 1,
  AUTH_HARD_INFO = 2,
  AUTH_CERT = 4,
  AUTH_USB_KEY = 8,
  AUTH_SMS = 16,
  AUTH_CHANGE_PASSWORD = 32,
  AUTH_KICK_OUT = 64,
};

// The gateway's code of the last refusal a step received ("x-errcode"); written only
// when a reply carries the header. The login window shows LoginErrorText for it.
extern std::atomic<int32_t> lastAuthErrorCode;

// The refusal that means "the user is logged in elsewhere": the account step answers
// it with AUTH_KICK_OUT.
constexpr int32_t kErrorCodeLoggedInElsewhere = 22;

// Form encoding: letters, digits and ".-_" stay, a space becomes "+", every other byte
// "%XX" (upper-case hex). 0 when encoded into destination (zero-terminated); 1, with
// nothing written, for an empty source, no room, or a source whose worst case
// ((length + 1) * 3 bytes) exceeds the destination.
int UrlEncode(std::string_view source, std::span<char> destination);
constexpr size_t kUrlEncodedBytes = 3072;

// The language flag of the forms: 1 for Chinese, else 0.
int LoginLanguageFlag();

// POST "/" with the account form (account, password, and the verification code and
// its check when ClientSettings.verify asks for one). 0, 2, 4, 16, 32, 64, -1 or -2.
int32_t AccountAuth(std::u16string_view account, std::u16string_view password, std::u16string_view code,
                    std::u16string_view check);
// GET "/verify" with the MAC address of the connected adapter as cookie "MAC_Addr".
// 0, 4, -1 or -2.
int32_t HardInfoAuth();
// GET "/certLogin" presenting the certificate (none when null). 0, -1 or -2.
int32_t CertAuth(const ClientCertificate* certificate);
// The same with the USB key's certificate. 0, -1 or -2.
int32_t USBKeyAuth(const ClientCertificate* certificate);
// POST "/kick_other_user/": ends the account's other session. 0, 2, 4, 16, -1 or -2.
int32_t KickOut();
// GET "/certLogin" over a TLS connection of its own, with the first certificate of the
// user certificate folder that the gateway's certificate request accepts (the client
// chooses it, nobody is asked). 0, -1 or -2.
int32_t CertAuthByCapiEngine();
