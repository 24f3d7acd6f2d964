// The certificate login over a TLS connection of its own, for the case where the user
// chose no certificate: the client picks one from the user certificate folder when the
// gateway asks for it.
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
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

// Where the header block of a reply ends (behind its blank line, whose lines may end in
// CRLF or a bare LF); npos while it has not ended.
size_t HeaderBlockEnd(std::string_view data) {
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    size_t next = at + 1;
    if (next < data.size() && data[next] == '\r') ++next;
    if (next < data.size() && data[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

// The data of a chunked body as far as it has arrived; *complete once its last (empty)
// chunk has come.
std::string Dechunk(std::string_view raw, bool* complete) {
  *complete = false;
  std::string data;
  for (;;) {
    size_t eol = raw.find('\n');
    if (eol == std::string_view::npos) return data;
    std::string sizeText(raw.substr(0, eol));
    char* end = nullptr;
    unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return data;
    if (size == 0) {
      *complete = true;
      return data;
    }
    raw.remove_prefix(eol + 1);
    data.append(raw.substr(0, size));
    if (size > raw.size()) return data;
    raw.remove_prefix(size);
    size_t lineEnd = raw.find('\n');
    if (lineEnd == std::string_view::npos) return data;
    raw.remove_prefix(lineEnd + 1);
  }
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reply: its header block whole, and of its body what fits the login's reply buffer
// (the rest is never read: the reply is judged from what fits).
bool ReadReply(SSL* ssl, int fd, const TlsWaiter& waiter, std::string* headers, std::string* body) {
  constexpr size_t kBodyKept = kLoginReplyBytes - 1;
  // Chunk size lines come on top of the data; a body that holds more of them than
  // this is read no further either.
  constexpr size_t kRawBodyLimit = 4 * kLoginReplyBytes;
  std::string data;
  char buffer[4096];
  size_t headerEnd = std::string::npos;
  while ((headerEnd = HeaderBlockEnd(data)) == std::string::npos) {
    if (data.size() > kMaxReplyHeaderBytes) return false;
    int n = TlsCall(ssl, fd, waiter, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  *headers = data.substr(0, headerEnd);
  std::string raw = data.substr(headerEnd);

  const std::string lowered = Lowered(*headers);
  size_t at = lowered.find("\ncontent-length:");
  bool chunked = lowered.find("\ntransfer-encoding: chunked") != std::string::npos;
  unsigned long long length = 0;
  bool haveLength = !chunked && at != std::string::npos;
  if (haveLength) length = std::strtoull(lowered.c_str() + at + 16, nullptr, 10);
  for (;;) {
    bool complete = false;
    if (chunked) {
      *body = Dechunk(raw, &complete);
    } else {
      *body = raw;
      complete = haveLength && raw.size() >= length;
      if (complete) body->resize(static_cast<size_t>(length));
    }
    if (body->size() >= kBodyKept || raw.size() >= kRawBodyLimit) {
      body->resize(std::min(body->size(), kBodyKept));
      return true;
    }
    if (complete) return true;
    int n = TlsCall(ssl, fd, waiter, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
    if (n == 0 && !haveLength && !chunked) return true;  // the gateway closed: the body is whole
    if (n <= 0) return false;
    raw.append(buffer, static_cast<size_t>(n));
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
  if (!ReadReply(s, fd.get(), waiter, &headers, &body)) {
    // No close_notify on a connection that failed: it may have been reset, and a
    // write there only fails.
    LogInfo("CertAuth failed!");
    return AUTH_FAILED;
  }
  SSL_shutdown(s);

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
  if (headers.find(kSuccessWord) == std::string::npos && body.find(kSuccessWord) == std::string::npos) {
    LogInfo("CertAuth failed!");
    return AUTH_FAILED;
  }
  // A new session id when the gateway gives one; the account step's otherwise.
  std::string_view id;
  if (ParseSessionCookie(headers, &id) == SessionCookie::kValid) platform::CopyText(ClientSettings.sessionId, id);
  LogInfo("CertAuth success.");
  return AUTH_DONE;
}
