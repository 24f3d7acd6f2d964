// The certificate login over a TLS connection of its own, for the case where the user
// chose no certificate: the client picks one from the user certificate folder when the
// gateway asks for it.
#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/gateway_tls.h"
#include "client/login/login_reply.h"
#include "client/login/login_steps.h"
#include "common/http/certificate_store.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxReplyHeaderBytes = 16 * 1024;
constexpr char kSuccessWord[] = "sslvpn_simple_res";

// The certificates of the user's folder, offered when the gateway asks for one.
struct CertificateChoice {
  std::vector<ClientCertificate> certificates;
};

int SslExIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool IssuerAccepted(X509* cert, const STACK_OF(X509_NAME) * accepted) {
  int n = accepted ? sk_X509_NAME_num(accepted) : 0;
  if (n == 0) return true;  // the gateway names no issuers: any certificate may do
  for (int i = 0; i < n; ++i)
    if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(accepted, i)) == 0) return true;
  return false;
}

int ChooseCertificate(SSL* ssl, X509** cert, EVP_PKEY** key) {
  auto* choice = static_cast<CertificateChoice*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslExIndex()));
  if (!choice) return 0;
  const STACK_OF(X509_NAME)* accepted = SSL_get_client_CA_list(ssl);
  for (const ClientCertificate& c : choice->certificates) {
    if (!IssuerAccepted(c.cert(), accepted)) continue;
    if (X509_up_ref(c.cert()) != 1) return 0;
    if (EVP_PKEY_up_ref(c.key()) != 1) {
      X509_free(c.cert());
      return 0;
    }
    *cert = c.cert();
    *key = c.key();
    return 1;
  }
  return 0;
}

// True once a chunked body holds its last (empty) chunk.
bool ChunkedBodyComplete(std::string_view body) {
  size_t at = 0;
  for (;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return false;
    char* end = nullptr;
    std::string sizeText(body.substr(at, eol - at));
    unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return false;
    if (size == 0) return true;
    if (size > body.size()) return false;
    at = eol + 2 + size + 2;
    if (at > body.size()) return false;
  }
}

// The reply read whole: its header block, then the body as its framing says.
bool ReadReply(SSL* ssl, int fd, const TlsWaiter& waiter, std::string* headers, std::string* body) {
  std::string data;
  char buffer[4096];
  size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxReplyHeaderBytes) return false;
    int n = TlsCall(ssl, fd, waiter, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  *headers = data.substr(0, headerEnd + 4);
  *body = data.substr(headerEnd + 4);

  std::string lowered = *headers;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lowered.find("\r\ncontent-length:");
  bool chunked = lowered.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  long long length = -1;
  if (at != std::string::npos) length = std::atoll(lowered.c_str() + at + 17);
  if (length >= static_cast<long long>(kLoginReplyBytes)) return false;
  for (;;) {
    if (length >= 0 && body->size() >= static_cast<size_t>(length)) {
      body->resize(static_cast<size_t>(length));
      return true;
    }
    if (chunked && ChunkedBodyComplete(*body)) return true;
    if (body->size() >= kLoginReplyBytes) return false;
    int n = TlsCall(ssl, fd, waiter, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
    if (n == 0 && length < 0 && !chunked) return true;  // the gateway closed: the body is whole
    if (n <= 0) return false;
    body->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int32_t CertAuthByCapiEngine() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return AUTH_FAILED;
  CertificateChoice choice{ReadCertificateFolder(UserCertificateFolder())};
  if (choice.certificates.empty()) {
    LogError("Get my capi engine Error\n");
    return AUTH_FAILED;
  }
  SSL_CTX_set_ex_data(ctx.get(), SslExIndex(), &choice);
  SSL_CTX_set_client_cert_cb(ctx.get(), &ChooseCertificate);
  // The gateway's certificate is not checked, as on every connection to it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  LoginRequestLimits limits = CurrentLoginRequestLimits();
  TlsWaiter waiter(limits);
  std::string host(platform::FieldText(ClientSettings.host));
  platform::UniqueFd fd = ConnectToGateway(host, ClientSettings.port, waiter,
                                           limits.connectTimeoutMs ? limits.connectTimeoutMs : kDefaultConnectTimeoutMs);
  if (!fd.valid()) return AUTH_FAILED;
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return AUTH_FAILED;
  SSL* s = ssl.get();
  if (TlsCall(s, fd.get(), waiter, [&] { return SSL_connect(s); }) <= 0) return AUTH_FAILED;

  char request[2048];
  std::string_view sessionId = platform::FieldText(ClientSettings.sessionId);
  int length;
  if (!sessionId.empty())
    length = std::snprintf(request, sizeof request,
                           "GET /certLogin HTTP/1.1\r\nAccept-Language: zh-CN\r\nHost: %s:%d\r\nCookie: "
                           "SSLVPN_lang=%d; Quorix_SSLID=%.*s\r\n\r\n",
                           host.c_str(), ClientSettings.port, LoginLanguageFlag(),
                           static_cast<int>(sessionId.size()), sessionId.data());
  else
    length = std::snprintf(request, sizeof request,
                           "GET /certLogin HTTP/1.1\r\nAccept-Language: zh-CN\r\nHost: %s:%d\r\nCookie: "
                           "SSLVPN_lang=%d\r\n\r\n",
                           host.c_str(), ClientSettings.port, LoginLanguageFlag());
  if (length <= 0 || static_cast<size_t>(length) >= sizeof request) return AUTH_FAILED;
  if (TlsCall(s, fd.get(), waiter, [&] { return SSL_write(s, request, length); }) <= 0) return AUTH_FAILED;

  std::string headers;
  std::string body;
  bool whole = ReadReply(s, fd.get(), waiter, &headers, &body);
  SSL_shutdown(s);
  if (!whole) {
    LogInfo("CertAuth failed!");
    return AUTH_FAILED;
  }

  int32_t code = 0;
  switch (ParseErrorCode(headers, &code)) {
    case ErrorCodeHeader::kMalformed:
      LogError("CertAuth: Parse http response head for x-errcode failed!");
      return AUTH_FAILED;
    case ErrorCodeHeader::kCode:
      lastAuthErrorCode = code;
      LogInfo("CertAuth: Cert auth failed with x-errcode:%d", code);
      return AUTH_REFUSED;
    case ErrorCodeHeader::kAbsent:
      break;
  }
  std::string_view id;
  if (ParseSessionCookie(headers, &id) != SessionCookie::kValid) {
    // Without a session id of its own the login could only go on with an old one.
    LogError("CertAuth: Parse http response head for Quorix_SSLID failed!");
    return AUTH_FAILED;
  }
  if (headers.find(kSuccessWord) == std::string::npos && body.find(kSuccessWord) == std::string::npos) {
    LogInfo("CertAuth failed!");
    return AUTH_FAILED;
  }
  platform::CopyText(ClientSettings.sessionId, id);
  LogInfo("CertAuth success.");
  return AUTH_DONE;
}
