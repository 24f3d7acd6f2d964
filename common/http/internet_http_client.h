#pragma once
// The HTTP(S) client both programs use to talk to the gateway: one object carries one
// kept connection to one host; a request streams the reply body into a sink (the
// caller's buffer or a file) and leaves the reply headers readable until Close.
//
// Redirects are never followed (a redirect and its "Location" reach the caller as they
// are); the gateway's certificate is accepted whatever its issuer, name or dates; an
// optional client certificate goes with every request; cookies come from and go to the
// process-wide store (cookie_store.h).
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/client_certificate.h"
#include "common/http/cracked_url.h"
#include "platform/unique_fd.h"

namespace platform {
class Event;
}

// Sink stages.
constexpr int32_t kSinkBegin = 1;   // data: the 32-bit Content-Length, size 4
constexpr int32_t kSinkData = 2;    // one chunk of the body
constexpr int32_t kSinkEnd = 3;     // the whole body was received
constexpr int32_t kSinkFailed = 4;  // the request failed (data null, size 0)

// Reasons kept in m_dwLastError besides the network errors below.
constexpr int32_t kHttpErrorFileNotCreated = -1;
constexpr int32_t kHttpErrorBadArguments = -2;
constexpr int32_t kHttpErrorReplyTooLarge = -3;
constexpr int32_t kHttpErrorFileWriteFailed = -4;

// Network errors, numbered as the system has always logged them.
constexpr int32_t kInternetErrorTimeout = 12002;
constexpr int32_t kInternetErrorInternal = 12004;
constexpr int32_t kInternetErrorOperationCancelled = 12017;
constexpr int32_t kInternetErrorNameNotResolved = 12007;
constexpr int32_t kInternetErrorCannotConnect = 12029;
constexpr int32_t kInternetErrorConnectionAborted = 12030;
constexpr int32_t kInternetErrorClientAuthCertNeeded = 12044;
constexpr int32_t kInternetErrorInvalidServerResponse = 12152;
constexpr int32_t kInternetErrorSecureChannel = 12157;

// Largest chunk handed to a sink at once.
constexpr uint32_t kHttpChunkBytes = 10240;
// Connect time-out that InitState gives.
constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
// A reply that sends nothing for this long fails, as a receive time-out would.
constexpr long kReceiveStallSeconds = 60;
// Reply headers larger than this fail the request.
constexpr size_t kMaxReplyHeaderBytes = 64 * 1024;

inline constexpr char kHttpUserAgent[] = "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko";

// Lets the user pick a client certificate when a server asks for one that the request
// did not carry. True with *chosen filled to send the request again with it; false to
// cancel. Process-wide; none installed means "cancel".
using ClientCertificateChooser = bool (*)(ClientCertificate* chosen);
void SetClientCertificateChooser(ClientCertificateChooser chooser);

class InternetHttpClient {
 public:
  // A sink: called with a stage, data and its size; 0 to go on.
  using DataSink = int32_t (InternetHttpClient::*)(int32_t stage, const void* data, uint32_t size);

  InternetHttpClient();
  virtual ~InternetHttpClient();
  InternetHttpClient(const InternetHttpClient&) = delete;
  InternetHttpClient& operator=(const InternetHttpClient&) = delete;

  // Clears every member but the verb; open handles are closed.
  void InitState();

  // 1 when the URL was split and taken, 0 (nothing changed) when not.
  int SetUrl(std::string_view url);

  // Sends one request and hands the reply to the sink (called virtually, so a derived
  // class's override receives it). dest: the buffer, or the file path (NUL-terminated
  // UTF-8) for OnDataToFile. size: in, the buffer's capacity in bytes; out, the reply's
  // Content-Length (0 without one; the buffer sink then gives the bytes it kept).
  // headers: extra request header lines, or null.
  // 1 on success, 0 on failure with the reason in m_dwLastError (cleared first); a
  // failure closes the object, so the next request connects anew. A URL naming another
  // scheme, host or port than the open connection opens a new one.
  int SendRequest(void* dest, uint32_t* size, const char* headers, uint32_t headersLength,
                  const void* body, uint32_t bodyLength, DataSink sink);

  // Closes the connection, the reply and the client certificate. Any state, any number
  // of times.
  void Close();
  // Prepares another URL on the same connection: the reply and the certificate go,
  // the connection stays; URL, scheme and port are cleared.
  void Reset();

  // The body into the caller's buffer, zero-terminated; a body that does not fit
  // beside its zero (announced or, without a Content-Length, as it arrives) fails with
  // kHttpErrorReplyTooLarge.
  virtual int32_t OnDataToBuffer(int32_t stage, const void* data, uint32_t size);
  // The body into a file made new for it, readable by its owner only: whatever stood
  // at the path (a file, a link) is removed first and never written through. A write
  // that fails fails the request (kHttpErrorFileWriteFailed), as does a body past
  // m_dwMaxBodyBytes (kHttpErrorReplyTooLarge); a failed request deletes the file.
  virtual int32_t OnDataToFile(int32_t stage, const void* data, uint32_t size);
  // The body into a file the caller made and holds open: dest points at its descriptor
  // (an int). It holds this reply's body only, from its start; a failed request empties
  // it, and a write that fails fails the request (kHttpErrorFileWriteFailed), as does a
  // body past m_dwMaxBodyBytes (kHttpErrorReplyTooLarge).
  // The file must be one no other user can reach (platform/run_folder.h): a write to a
  // file system another user holds may never end, not even when the thread is killed.
  virtual int32_t OnDataToDescriptor(int32_t stage, const void* data, uint32_t size);
  // The body read and dropped, whatever its size, for a request judged by its reply
  // headers alone; the destination is not written and the size gets the Content-Length.
  int32_t OnDataDiscarded(int32_t stage, const void* data, uint32_t size);

  // The reply of the last successful request, until Close, Reset or the next request.
  // False when there is no reply or it lacks what was asked.
  bool RequestOpen() const { return m_bRequestOpen; }
  bool QueryRawHeaders(std::string* out) const;  // status line, headers, blank line (CRLF)
  bool QueryHeader(std::string_view name, std::string* out) const;  // first one, any case
  bool QueryLocation(std::string* out) const;
  bool QueryStatusCode(uint32_t* code) const;
  bool QueryStatusText(std::string* out) const;  // the reason phrase

  // Set by the callers before SendRequest.
  std::string m_strVerb;
  std::unique_ptr<ClientCertificate> m_pClientCert;
  int32_t m_bKeepConnection = 0;
  uint8_t m_bUseTimeout = 0;
  uint32_t m_dwTimeout = kDefaultConnectTimeoutMs;
  // Limit of the whole request in milliseconds, 0 for none; and an event that, once
  // set, cancels the request within about a second (kInternetErrorOperationCancelled).
  // Both stay until InitState.
  uint32_t m_dwTotalTimeout = 0;
  const platform::Event* m_pStopEvent = nullptr;
  // Largest body the file sinks take, in bytes, 0 for no limit: a reply that announces
  // more (its Content-Length) fails before its body, one that brings more fails when
  // the byte past the limit arrives, which is not written. Stays until InitState.
  uint32_t m_dwMaxBodyBytes = 0;

  // The reason of the last failure.
  int32_t m_dwLastError = 0;

  // The split URL (read by callers, set by SetUrl).
  std::string m_strUserAgent;
  std::string m_strUrl;
  int32_t m_nScheme = 0;
  std::string m_strHost;
  int32_t m_nPort = 0;
  std::string m_strObject;  // path followed by the extra part, decoded

 protected:
  // The current request's destination and the caller's size.
  void* m_pDest = nullptr;
  uint32_t* m_pSize = nullptr;
  platform::UniqueFd m_hFile;
  uint64_t m_qwFileBytes = 0;  // of this reply's body, written to m_hFile

  struct BufferSink {
    uint8_t* buffer = nullptr;
    uint32_t written = 0;
    uint32_t capacity = 0;
  } m_sink;

 private:
  struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct Transfer;
  static size_t OnHeaderLine(char* data, size_t one, size_t n, void* self);
  static size_t OnBody(char* data, size_t one, size_t n, void* self);
  static CURLcode OnSslContext(CURL*, void* sslCtx, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool OpenHandle();
  int32_t BeginFile(const void* data, uint32_t size);
  int32_t WriteToFile(const void* data, uint32_t size);
  bool Perform(Transfer& t, const char* headers, uint32_t headersLength, const void* body,
               uint32_t bodyLength);
  std::string WireUrl() const;
  void ClearReply();

  // The easy handle keeps the object's one connection between requests.
  std::unique_ptr<CURL, EasyCleanup> m_hInternet;
  std::string m_strConnected;  // scheme, host and port the handle was opened for
  CrackedUrl m_crackedUrl;
  std::string m_strTarget;  // the request target as the URL wrote it
  bool m_bRequestOpen = false;
  std::string m_strReplyHeaders;
  bool m_bServerAskedForCert = false;
};
