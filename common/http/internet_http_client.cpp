#include "common/http/internet_http_client.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/http/cookie_store.h"
#include "platform/event.h"
#include "platform/text.h"

namespace {

std::atomic<ClientCertificateChooser> certificateChooser{nullptr};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Escapes what may not stand raw in a request line; escapes already present stay.
std::string EscapeForRequestLine(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int32_t MapCurlError(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return kInternetErrorTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kInternetErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kInternetErrorCannotConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
      return kInternetErrorSecureChannel;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return kInternetErrorInvalidServerResponse;
    case CURLE_ABORTED_BY_CALLBACK:
      return kInternetErrorOperationCancelled;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kInternetErrorConnectionAborted;
    default:
      return kInternetErrorInternal;
  }
}

// Status line "HTTP/1.1 302 Found": the code and the reason phrase.
bool ParseStatusLine(std::string_view headers, uint32_t* code, std::string* reason) {
  size_t eol = headers.find('\n');
  std::string_view line = headers.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("HTTP/")) return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  uint32_t value = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
    value = value * 10 + static_cast<uint32_t>(rest[digits++] - '0');
  if (digits != 3 || (rest.size() > 3 && rest[3] != ' ')) return false;
  if (code) *code = value;
  if (reason) *reason = std::string(rest.size() > 4 ? rest.substr(4) : std::string_view());
  return true;
}

// The first header of that name (any case) in a reply's header block.
bool FindHeader(std::string_view all, std::string_view name, std::string* out) {
  size_t eol = all.find('\n');
  all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);  // status line
  while (!all.empty()) {
    eol = all.find('\n');
    std::string_view line = all.substr(0, eol);
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !platform::EqualsIgnoreCase(line.substr(0, colon), name))
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    *out = std::string(value);
    return true;
  }
  return false;
}

// The Content-Length of a reply; 0 when it is absent or not a 32-bit number.
uint32_t ContentLength(std::string_view headers) {
  std::string text;
  if (!FindHeader(headers, "Content-Length", &text) || text.empty()) return 0;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

// The connection is opened close-on-exec at once: programs the client starts must not
// keep the gateway connection open, and no thread may start one in between.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int SslExIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs when the server asks for a certificate and the request carries none.
int NoteCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (auto* flag = static_cast<bool*>(SSL_CTX_get_ex_data(ctx, SslExIndex()))) *flag = true;
  return 0;
}

}  // namespace

void SetClientCertificateChooser(ClientCertificateChooser chooser) { certificateChooser = chooser; }

// What one request learns while libcurl runs it.
struct InternetHttpClient::Transfer {
  InternetHttpClient* self;
  DataSink sink;
  bool headersDone = false;
  bool sinkRefused = false;   // stage 1 or 2 said no: its value is the last error
  bool headersTooLarge = false;
};

InternetHttpClient::InternetHttpClient() {
  InitState();
  m_strUserAgent = kHttpUserAgent;
}

InternetHttpClient::~InternetHttpClient() = default;

void InternetHttpClient::InitState() {
  // Everything Reset clears, and the connection and the kept settings besides.
  Reset();
  m_hInternet.reset();
  m_strConnected.clear();
  m_bKeepConnection = 0;
  m_dwTimeout = kDefaultConnectTimeoutMs;
  m_dwTotalTimeout = 0;
  m_pStopEvent = nullptr;
  m_dwMaxBodyBytes = 0;
}

int InternetHttpClient::SetUrl(std::string_view url) {
  if (!m_crackedUrl.Crack(url)) return 0;
  m_strUrl = std::string(url);
  m_nScheme = m_crackedUrl.m_nScheme;
  m_strHost = m_crackedUrl.m_strHost;
  m_nPort = m_crackedUrl.m_nPort;
  m_strObject = m_crackedUrl.m_strPath + m_crackedUrl.m_strExtra;
  m_strTarget = m_crackedUrl.m_strRawPath + m_crackedUrl.m_strRawExtra;
  return 1;
}

void InternetHttpClient::ClearReply() {
  m_bRequestOpen = false;
  m_strReplyHeaders.clear();
}

void InternetHttpClient::Close() {
  m_pClientCert.reset();
  ClearReply();
  m_hInternet.reset();
  m_strConnected.clear();
}

void InternetHttpClient::Reset() {
  m_pClientCert.reset();
  ClearReply();
  m_dwLastError = 0;
  m_strUrl.clear();
  m_strHost.clear();
  m_strObject.clear();
  m_strTarget.clear();
  m_nScheme = 0;
  m_nPort = 0;
  m_pDest = nullptr;
  m_pSize = nullptr;
  m_hFile.reset();
  m_bUseTimeout = 0;
  m_sink = {};
}

std::string InternetHttpClient::WireUrl() const {
  std::string target = EscapeForRequestLine(m_strTarget);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  return std::string(m_nScheme == kSchemeHttps ? "https://" : "http://") + m_strHost + ":" +
         std::to_string(m_nPort) + target;
}

int InternetHttpClient::SendRequest(void* dest, uint32_t* size, const char* headers,
                                    uint32_t headersLength, const void* body, uint32_t bodyLength,
                                    DataSink sink) {
  ClearReply();
  m_dwLastError = 0;
  Transfer t{this, sink};
  bool ok = false;
  if (!dest || m_strVerb.empty() || !sink || (m_nScheme != kSchemeHttp && m_nScheme != kSchemeHttps)) {
    m_dwLastError = kHttpErrorBadArguments;
  } else {
    if (OpenHandle()) {
      m_pDest = dest;
      m_pSize = size;
      ok = Perform(t, headers, headersLength, body, bodyLength);
      // A server that wants a certificate this request did not carry: let the user
      // choose one and send once more with it.
      ClientCertificateChooser chooser = certificateChooser;
      if (!ok && m_dwLastError == kInternetErrorClientAuthCertNeeded && chooser) {
        ClientCertificate chosen;
        if (chooser(&chosen) && chosen.Valid()) {
          m_pClientCert = std::make_unique<ClientCertificate>(std::move(chosen));
          t = Transfer{this, sink};
          ok = Perform(t, headers, headersLength, body, bodyLength);
        }
      }
    }
  }
  if (sink) (this->*sink)(ok ? kSinkEnd : kSinkFailed, nullptr, 0);
  if (ok) {
    m_bRequestOpen = true;
  } else {
    Close();
  }
  return ok ? 1 : 0;
}

bool InternetHttpClient::OpenHandle() {
  // One object, one connection to one gateway: a URL for another one starts afresh
  // rather than letting anything of the old connection (its TLS session, its
  // certificate choice) carry over.
  std::string target = std::to_string(m_nScheme) + " " + m_strHost + " " + std::to_string(m_nPort);
  if (m_hInternet && m_strConnected == target) return true;
  m_hInternet.reset();
  m_strConnected = target;
  CURLSH* cookies = ProcessCookieShare();  // also initialises libcurl, once
  m_hInternet.reset(curl_easy_init());
  CURL* h = m_hInternet.get();
  if (!h) return false;
  // What every request of the object shares. The handle is not reset between requests
  // (that would drop the cookie engine); what a request changes, the next one sets again.
  curl_easy_setopt(h, CURLOPT_SHARE, cookies);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // The gateway speaks in reason phrases, which only HTTP/1.x carries.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkBytes));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReceiveStallSeconds);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &InternetHttpClient::OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &InternetHttpClient::OnBody);
  // Any gateway certificate is accepted: issuer, name, dates and revocation unchecked.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &InternetHttpClient::OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &InternetHttpClient::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return true;
}

bool InternetHttpClient::Perform(Transfer& t, const char* headers, uint32_t headersLength,
                                 const void* body, uint32_t bodyLength) {
  CURL* h = m_hInternet.get();
  ClearReply();
  m_bServerAskedForCert = false;

  Slist requestHeaders;
  bool callerAccept = false;
  bool callerContentType = false;
  if (headers && headersLength > 0) {
    std::string_view all(headers, headersLength);
    while (!all.empty()) {
      size_t eol = all.find('\n');
      std::string_view line = all.substr(0, eol);
      all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::string_view name = line.substr(0, line.find(':'));
      callerAccept |= platform::EqualsIgnoreCase(name, "Accept");
      callerContentType |= platform::EqualsIgnoreCase(name, "Content-Type");
      if (!Append(requestHeaders, std::string(line))) return false;
    }
  }
  // The request names no accept types, and a body goes without a declared type (the
  // gateway's forms are posted as bare text): only what the caller gives is sent.
  if (!callerAccept && !Append(requestHeaders, "Accept:")) return false;
  if (!callerContentType && !Append(requestHeaders, "Content-Type:")) return false;
  // No "100 Continue" round trip before a form body.
  if (!Append(requestHeaders, "Expect:")) return false;
  if (m_bKeepConnection && !Append(requestHeaders, "Connection: Keep-Alive")) return false;

  std::string url = WireUrl();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, m_strUserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_bUseTimeout ? static_cast<long>(m_dwTimeout) : 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_dwTotalTimeout));

  if (m_pClientCert && m_pClientCert->Valid()) {
    std::string certPem = m_pClientCert->CertPem();
    std::string keyPem = m_pClientCert->KeyPem();
    curl_blob cert{certPem.data(), certPem.size(), CURL_BLOB_COPY};
    curl_blob key{keyPem.data(), keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
  } else {
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, nullptr);
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, nullptr);
  }

  // The verb: back to a plain GET first, then what this request needs.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  static const char kNoBody[] = "";
  if (body || m_strVerb == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? bodyLength : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : kNoBody);
    if (m_strVerb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m_strVerb.c_str());
  } else if (m_strVerb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m_strVerb != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m_strVerb.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The options point into this frame's buffers; drop them before those go.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  if (rc == CURLE_OK && t.headersDone) return true;
  if (t.sinkRefused) return false;
  // A server that asked for a certificate and then broke off refused the request for
  // the want of one; one that merely stays silent has not.
  bool brokenOff = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                   rc == CURLE_GOT_NOTHING;
  if (!t.headersDone && brokenOff && m_bServerAskedForCert && !(m_pClientCert && m_pClientCert->Valid()))
    m_dwLastError = kInternetErrorClientAuthCertNeeded;
  else
    // Nothing of the reply arrived, or its body was cut short.
    m_dwLastError = rc == CURLE_OK ? kInternetErrorInvalidServerResponse : MapCurlError(rc);
  return false;
}

int InternetHttpClient::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const platform::Event* stop = static_cast<InternetHttpClient*>(self)->m_pStopEvent;
  return stop && stop->IsSet() ? 1 : 0;
}

CURLcode InternetHttpClient::OnSslContext(CURL*, void* sslCtx, void* self) {
  auto* client = static_cast<InternetHttpClient*>(self);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_ex_data(ctx, SslExIndex(), &client->m_bServerAskedForCert);
  SSL_CTX_set_client_cert_cb(ctx, &NoteCertificateRequest);
  return CURLE_OK;
}

size_t InternetHttpClient::OnHeaderLine(char* data, size_t, size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  InternetHttpClient& c = *t.self;
  // Trailers of a chunked body come here too; the reply's headers are complete already.
  if (t.headersDone) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) c.m_strReplyHeaders.clear();
  if (c.m_strReplyHeaders.size() + n > kMaxReplyHeaderBytes) {
    t.headersTooLarge = true;
    return 0;
  }
  c.m_strReplyHeaders.append(line);
  if (line != "\r\n" && line != "\n") return n;

  uint32_t status = 0;
  if (!ParseStatusLine(c.m_strReplyHeaders, &status, nullptr)) return 0;
  // An interim "1xx" reply: the real one follows.
  if (status >= 100 && status < 200) {
    c.m_strReplyHeaders.clear();
    return n;
  }
  t.headersDone = true;
  uint32_t length = ContentLength(c.m_strReplyHeaders);
  int32_t r = (c.*t.sink)(kSinkBegin, &length, sizeof length);
  if (r != 0) {
    c.m_dwLastError = r;
    t.sinkRefused = true;
    return 0;
  }
  if (c.m_pSize) *c.m_pSize = length;
  return n;
}

size_t InternetHttpClient::OnBody(char* data, size_t, size_t n, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  InternetHttpClient& c = *t.self;
  if (!t.headersDone) return 0;
  for (size_t done = 0; done < n;) {
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(n - done, kHttpChunkBytes));
    if (int32_t r = (c.*t.sink)(kSinkData, data + done, chunk); r != 0) {
      c.m_dwLastError = r;
      t.sinkRefused = true;
      return 0;
    }
    done += chunk;
  }
  return n;
}

int32_t InternetHttpClient::OnDataToBuffer(int32_t stage, const void* data, uint32_t size) {
  switch (stage) {
    case kSinkBegin: {
      m_sink = {};
      uint32_t length = 0;
      if (data && size >= sizeof length) std::memcpy(&length, data, sizeof length);
      uint32_t capacity = m_pSize ? *m_pSize : 0;
      auto* buffer = static_cast<uint8_t*>(m_pDest);
      // Counted in 64 bits: a length of 0xFFFFFFFF plus its zero must not wrap to 0.
      if (length > 0 && static_cast<uint64_t>(capacity) < static_cast<uint64_t>(length) + 1)
        return kHttpErrorReplyTooLarge;
      // A reply without a length (chunked) is taken as it comes, as far as it fits.
      if (buffer && capacity >= 1) {
        m_sink = {buffer, 0, capacity};
        buffer[0] = 0;
      }
      return 0;
    }
    case kSinkData: {
      if (size == 0) return 0;
      if (!m_sink.buffer || !data || size > m_sink.capacity - 1 - m_sink.written)
        return kHttpErrorReplyTooLarge;
      std::memcpy(m_sink.buffer + m_sink.written, data, size);
      m_sink.written += size;
      return 0;
    }
    case kSinkEnd:
      if (m_sink.buffer) {
        m_sink.buffer[m_sink.written] = 0;
        if (m_pSize) *m_pSize = m_sink.written;
      }
      return 0;
    case kSinkFailed:
      m_pDest = nullptr;
      m_pSize = nullptr;
      return 0;
    default:
      return 0;
  }
}

int32_t InternetHttpClient::OnDataToFile(int32_t stage, const void* data, uint32_t size) {
  switch (stage) {
    case kSinkBegin: {
      if (int32_t r = BeginFile(data, size); r != 0) return r;
      const char* path = static_cast<const char*>(m_pDest);
      // Made new, never opened through what someone else left at the path (in a
      // shared temporary folder that may be a link or a file they can still write):
      // unlink removes a link itself, and O_EXCL fails if anything appears again.
      if (::unlink(path) != 0 && errno != ENOENT) return kHttpErrorFileNotCreated;
      m_hFile.reset(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return m_hFile.valid() ? 0 : kHttpErrorFileNotCreated;
    }
    case kSinkData:
      return WriteToFile(data, size);
    case kSinkEnd:
      m_hFile.reset();
      return 0;
    case kSinkFailed:
      if (m_hFile.valid()) {
        m_hFile.reset();
        if (m_pDest) ::unlink(static_cast<const char*>(m_pDest));
      }
      m_pDest = nullptr;
      return 0;
    default:
      return 0;
  }
}

int32_t InternetHttpClient::OnDataToDescriptor(int32_t stage, const void* data, uint32_t size) {
  switch (stage) {
    case kSinkBegin: {
      // The body of this reply only, from the file's start (a request sent again with
      // a certificate begins anew).
      m_hFile.reset(::fcntl(*static_cast<const int*>(m_pDest), F_DUPFD_CLOEXEC, 0));
      if (!m_hFile.valid() || ::ftruncate(m_hFile.get(), 0) != 0 || ::lseek(m_hFile.get(), 0, SEEK_SET) != 0)
        return kHttpErrorFileNotCreated;
      return BeginFile(data, size);
    }
    case kSinkData:
      return WriteToFile(data, size);
    case kSinkEnd:
      m_hFile.reset();
      return 0;
    case kSinkFailed:
      if (m_hFile.valid()) {
        // Nothing of a failed reply is left to pass for a download; the caller judges
        // the request by its result in any case.
        [[maybe_unused]] const int emptied = ::ftruncate(m_hFile.get(), 0);
      }
      m_hFile.reset();
      m_pDest = nullptr;
      return 0;
    default:
      return 0;
  }
}

int32_t InternetHttpClient::BeginFile(const void* data, uint32_t size) {
  uint32_t length = 0;
  if (data && size >= sizeof length) std::memcpy(&length, data, sizeof length);
  m_qwFileBytes = 0;
  // Refused before a byte of it is taken.
  return m_dwMaxBodyBytes != 0 && length > m_dwMaxBodyBytes ? kHttpErrorReplyTooLarge : 0;
}

int32_t InternetHttpClient::WriteToFile(const void* data, uint32_t size) {
  if (!m_hFile.valid()) return 0;
  // Counted as it arrives, whatever the reply announced (or did not): the bytes past
  // the limit are never written.
  if (m_dwMaxBodyBytes != 0 && m_qwFileBytes + size > m_dwMaxBodyBytes) return kHttpErrorReplyTooLarge;
  m_qwFileBytes += size;
  // A write that fails (a full disk) fails the request, so that the partial file is
  // not handed on as a finished download.
  const char* p = static_cast<const char*>(data);
  for (uint32_t left = size; left > 0;) {
    ssize_t w = ::write(m_hFile.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return kHttpErrorFileWriteFailed;
    p += w;
    left -= static_cast<uint32_t>(w);
  }
  return 0;
}

int32_t InternetHttpClient::OnDataDiscarded(int32_t stage, const void*, uint32_t) {
  if (stage == kSinkFailed) {
    m_pDest = nullptr;
    m_pSize = nullptr;
  }
  return 0;
}

bool InternetHttpClient::QueryRawHeaders(std::string* out) const {
  if (!m_bRequestOpen) return false;
  *out = m_strReplyHeaders;
  return true;
}

bool InternetHttpClient::QueryHeader(std::string_view name, std::string* out) const {
  return m_bRequestOpen && FindHeader(m_strReplyHeaders, name, out);
}

bool InternetHttpClient::QueryLocation(std::string* out) const { return QueryHeader("Location", out); }

bool InternetHttpClient::QueryStatusCode(uint32_t* code) const {
  return m_bRequestOpen && ParseStatusLine(m_strReplyHeaders, code, nullptr);
}

bool InternetHttpClient::QueryStatusText(std::string* out) const {
  return m_bRequestOpen && ParseStatusLine(m_strReplyHeaders, nullptr, out);
}
