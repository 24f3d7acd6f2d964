/*
 * Exercises InternetHttpClient against one local HTTPS test server that the whole suite shares,
 * covering buffer, file and descriptor sinks, status and header queries, connection reuse,
 * time-outs, argument checks, URL parsing, the cookie store and client certificates. Each request
 * follows the same order: SetUrl, then the verb field, then SendRequest with a destination, an
 * in/out size, optional headers and body, and a member-function sink; it returns 1 or 0, and
 * m_dwLastError gives the reason for a 0. The Get and Peer helpers put each reply into a buffer
 * with a guard byte, so any overrun shows. The derived fixtures add a temporary directory for
 * downloads, readback of cookies through the echo path, and a certificate chooser that is cleared
 * after each test.
 */
#include "common/http/internet_http_client.h"

#include "common/http/cookie_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"
#include "support/https_test_server.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/stored_cookies.h"
#include "support/temp_tree.h"

namespace {

// Fill byte for reply buffers: any byte the client writes differs from it, so the failure cases
// can check that every byte of the buffer and its guard stayed as it was.
constexpr uint8_t kUntouched = 0xEE;

// What /len/N sends.
std::string BodyOf(size_t n) {
  std::string s;
  // Letters cycle a to z, so BodyOf(28) is the alphabet followed by "ab"; every /len/N and
  // /nolength/N check compares against this.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// A URL of 127.0.0.1 at a port where nothing listens.
std::string ClosedUrl(const std::string& path) {
  // Connecting here fails before any reply arrives, which the tests use to get
  // kInternetErrorCannotConnect and a sink that sees only its failure stage.
  return "https://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort(SOCK_STREAM)) + path;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Cleared so that no proxy named in the environment sits between the client and the loopback
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // Created once for the suite; every test relies on its paths such as /len/N, /echo, /peer and
    // /silent.
    server_ = new testsupport::HttpsTestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal assertion here stops each test early and prints the server's start-up error when the
  // server failed to start.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  static const testsupport::HttpsTestServer& server() { return *server_; }

  // GET of a path into a buffer; the buffer's text and the size after the call.
  struct Reply {
    // 1 or 0 as returned by SendRequest.
    int result;
    // A copy of m_dwLastError taken right after the call, before any later request can clear it.
    int32_t lastError;
    // In/out: set to the capacity before the call and replaced by the client with the number of
    // body bytes kept.
    uint32_t size;
    // After Get it holds exactly the capacity; the guard byte has already been checked and
    // removed.
    std::vector<uint8_t> buffer;
    // Reads up to the first zero byte, so it shows only what the client zero-terminated.
    std::string Text() const { return reinterpret_cast<const char*>(buffer.data()); }
  };
  static Reply Get(InternetHttpClient& c, const std::string& path, uint32_t capacity) {
    Reply r;
    // For a capacity of 64 this makes 65 bytes; index 64 is the guard, which the client must never
    // reach.
    r.buffer.assign(capacity + 1, kUntouched);  // one guard byte behind the capacity
    r.size = capacity;
    EXPECT_EQ(c.SetUrl(server().Url(path)), 1);
    c.m_strVerb = "GET";
    // No extra headers and no body; the sink writes into the buffer and counts the zero terminator
    // against the capacity.
    r.result = c.SendRequest(r.buffer.data(), &r.size, nullptr, 0, nullptr, 0,
                             &InternetHttpClient::OnDataToBuffer);
    r.lastError = c.m_dwLastError;
    // A write past the capacity fails the test here, even when the request itself reported
    // success.
    EXPECT_EQ(r.buffer[capacity], kUntouched) << "written beyond the capacity";
    r.buffer.pop_back();
    return r;
  }
  static std::string Peer(InternetHttpClient& c) {
    // The server answers /peer with something that identifies the connection, so two equal answers
    // mean that one connection served both requests.
    Reply r = Get(c, "/peer", 64);
    EXPECT_EQ(r.result, 1);
    return r.Text();
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static testsupport::HttpsTestServer* server_;
};

testsupport::HttpsTestServer* HttpClientTest::server_ = nullptr;

}  // namespace

TEST_F(HttpClientTest, ABufferReplyIsZeroTerminatedAndTheSizeIsTheContentLength) {
  InternetHttpClient c;
  Reply r = Get(c, "/len/100", 256);
  ASSERT_EQ(r.result, 1);
  // The size is the body length alone; the zero written after the body is not counted.
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(r.Text(), BodyOf(100));
  c.Close();
}

TEST_F(HttpClientTest, AReplyFitsWhenItsZeroFitsAndOneByteMoreFailsWithTheBufferUntouched) {
  struct Case {
    const char* path;
    uint32_t capacity;
    // A reply fits when its length plus one zero byte is no more than the capacity: 63 bytes go in
    // 64, but 64 bytes do not.
    bool fits;
  } cases[] = {
      {"/len/63", 64, true},
      {"/len/64", 64, false},
      {"/len/65", 64, false},
      {"/len/30000", 30001, true},  // several chunks
      {"/len/1", 1, false},
      {"/len/0", 1, true},
      // A length whose zero byte would wrap a 32-bit count still does not fit.
      {"/hugelength", 64, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    InternetHttpClient c;
    Reply r = Get(c, k.path, k.capacity);
    if (k.fits) {
      ASSERT_EQ(r.result, 1);
      // Rebuilds the expected body from the reported size, so a wrong size shows up as a text
      // mismatch.
      std::string body = BodyOf(r.size);
      EXPECT_EQ(r.Text(), body);
      // substr(5) skips "/len/"; only /len/0 expects an empty text, and every other fitting case
      // in the table fills the capacity minus the zero byte, for example 30000 in 30001.
      EXPECT_EQ(r.Text().size(), std::string(k.path).substr(5) == "0" ? 0u : k.capacity - 1);
    } else {
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.lastError, kHttpErrorReplyTooLarge);
      // A reply that is too large must not leave part of its body in the buffer; every byte is
      // still the fill byte.
      for (uint8_t b : r.buffer) ASSERT_EQ(b, kUntouched);
      // The failure also closes the request, so nothing of this reply can be queried afterwards.
      EXPECT_FALSE(c.RequestOpen());
    }
    c.Close();
  }
}

TEST_F(HttpClientTest, AReplyWithoutContentLengthIsKeptAsFarAsItFitsBesideItsZero) {
  const struct {
    const char* path;
    uint32_t capacity;
    bool fits;
  } cases[] = {
      {"/nolength/500", 1024, true},
      {"/nolength/1023", 1024, true},
      {"/nolength/25000", 30000, true},  // many chunks
      {"/nolength/0", 1, true},
      {"/nolength/1024", 1024, false},
      {"/nolength/5000", 1024, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    InternetHttpClient c;
    Reply r = Get(c, k.path, k.capacity);
    // substr(10) skips "/nolength/", so the number is the count of bytes the server streams
    // without announcing it.
    size_t length = std::stoul(std::string(k.path).substr(10));
    // /nolength/1023 in 1024 leaves room for the zero, but /nolength/1024 does not, and that case
    // fails.
    if (k.fits) {
      ASSERT_EQ(r.result, 1);
      EXPECT_EQ(r.Text(), BodyOf(length));
      EXPECT_EQ(r.size, length) << "the size tells the bytes kept";
      // A success must clear the error as well, even though the length was never announced.
      EXPECT_EQ(r.lastError, 0);
    } else {
      // Never judged as if the part that fitted were the whole reply.
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.lastError, kHttpErrorReplyTooLarge);
    }
  }
}

TEST_F(HttpClientTest, TheLastErrorIsClearedByEachRequestAndSetWhenABodyIsCutShort) {
  InternetHttpClient c;
  // 10 bytes cannot fit in 4, so the first request fails with a reason.
  EXPECT_EQ(Get(c, "/len/10", 4).lastError, kHttpErrorReplyTooLarge);
  // The same object's next request starts with a cleared error.
  EXPECT_EQ(Get(c, "/len/10", 64).lastError, 0) << "a success after a failure";
  // Announced 1000 bytes, sent 100: a failure with a reason, not a silent 0.
  Reply cut = Get(c, "/truncated", 2048);
  EXPECT_EQ(cut.result, 0);
  // The connection ended before the announced length arrived, and the client reports that as an
  // aborted connection.
  EXPECT_EQ(cut.lastError, kInternetErrorConnectionAborted);
}

TEST_F(HttpClientTest, ARedirectIsNotFollowedAndItsLocationIsReadable) {
  InternetHttpClient c;
  Reply r = Get(c, "/redirect", 64);
  // A 302 is a successful request: the client reads the redirect reply itself and does not fetch
  // the target.
  ASSERT_EQ(r.result, 1);
  uint32_t code = 0;
  ASSERT_TRUE(c.QueryStatusCode(&code));
  EXPECT_EQ(code, 302u);
  std::string location;
  ASSERT_TRUE(c.QueryLocation(&location));
  EXPECT_EQ(location, "/len/5");
  std::string raw;
  ASSERT_TRUE(c.QueryRawHeaders(&raw));
  // rfind with a start position of 0 is a "starts with" check on the status line.
  EXPECT_EQ(raw.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << raw;
  // The raw headers keep the blank line that ends the header block.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  EXPECT_NE(raw.find("Location: /len/5\r\n"), std::string::npos) << raw;
  // The buffer holds an empty, zero-terminated text, not the five bytes that /len/5 would have
  // sent.
  EXPECT_EQ(r.buffer[0], 0);
  c.Close();
  // Close drops the reply, so its headers can no longer be queried.
  EXPECT_FALSE(c.QueryLocation(&location));
}

TEST_F(HttpClientTest, TheStatusTextIsTheReasonPhrase) {
  struct Case {
    const char* path;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"/status/200/0", 200, "0"},
      {"/status/200/18", 200, "18"},
      {"/status/403/Access%20denied%20here", 403, "Access denied here"},
      {"/nowhere", 404, "Not Found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    InternetHttpClient c;
    Reply r = Get(c, k.path, 1024);
    // HTTP error statuses such as 403 and 404 still give a result of 1; only transport and sink
    // failures return 0.
    ASSERT_EQ(r.result, 1);
    uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(c.QueryStatusCode(&code));
    ASSERT_TRUE(c.QueryStatusText(&text));
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(text, k.text);
    c.Close();
  }
}

TEST_F(HttpClientTest, NoReplyIsReadableBeforeARequestOrAfterAFailure) {
  InternetHttpClient c;
  std::string text;
  uint32_t code = 0;
  // Before any request there is no reply to read.
  EXPECT_FALSE(c.QueryStatusText(&text));
  Reply r = Get(c, "/len/10", 4);
  // The too-large failure closes the request, so the status and headers the server did send stay
  // unreadable.
  ASSERT_EQ(r.result, 0);
  EXPECT_FALSE(c.QueryStatusCode(&code));
  EXPECT_FALSE(c.QueryRawHeaders(&text));
}

TEST_F(HttpClientTest, RequestsOfOneObjectShareOneConnectionUntilOneFails) {
  InternetHttpClient c;
  std::string first = Peer(c);
  // A second request on the same object reuses its connection.
  EXPECT_EQ(Peer(c), first);
  c.Reset();
  EXPECT_EQ(Peer(c), first) << "Reset keeps the connection";

  // A failure of the sink closes the object: the next request connects anew.
  EXPECT_EQ(Get(c, "/len/10", 4).result, 0);
  std::string second = Peer(c);
  EXPECT_NE(second, first);

  // So does a connection the server drops.
  Reply dropped = Get(c, "/drop", 64);
  EXPECT_EQ(dropped.result, 0);
  // After the dropped connection the next request opens a new one, so its peer differs from the
  // one before the drop.
  EXPECT_NE(Peer(c), second);

  // Another object has a connection of its own.
  InternetHttpClient other;
  // Each object keeps its own connection; both are open at the same time here, so their peers
  // differ.
  EXPECT_NE(Peer(other), Peer(c));
}

TEST_F(HttpClientTest, AUrlForAnotherServerOpensANewConnectionToIt) {
  InternetHttpClient c;
  std::string first = Peer(c);
  // The second server insists on a certificate; the object carries one from now on.
  ClientCertificate cert;
  ASSERT_TRUE(cert.Load(server().ClientPemPath()));
  // The server answers /server with its own port, which shows which listener took the request.
  for (int port : {server().requiredCertPort(), server().port()}) {
    SCOPED_TRACE(port);
    // Set again in each iteration, before SetUrl, so that each of the two servers is reached with
    // the certificate in place.
    c.m_pClientCert = std::make_unique<ClientCertificate>(cert);
    ASSERT_EQ(c.SetUrl("https://127.0.0.1:" + std::to_string(port) + "/server"), 1);
    c.m_strVerb = "GET";
    char buffer[64] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(c.SendRequest(buffer, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToBuffer), 1);
    EXPECT_EQ(std::string(buffer), std::to_string(port));
  }
  // After visiting the other ports, the first server is reached over a new connection, not the one
  // Peer used at the start.
  EXPECT_NE(Peer(c), first) << "back on the first server, over a connection of its own";
}

TEST_F(HttpClientTest, ASilentServerIsLeftAtTheTotalTimeOutOrAtTheStopEvent) {
  platform::Event stop(true, false);
  const struct {
    const char* name;
    uint32_t totalMs;
    bool stopSet;
    int32_t error;
  } cases[] = {
      {"total time-out", 300, false, kInternetErrorTimeout},
      {"stop event", 0, true, kInternetErrorOperationCancelled},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    InternetHttpClient c;
    c.m_dwTotalTimeout = k.totalMs;
    // A pointer to the local event; the event must outlive every request that can wait on it.
    c.m_pStopEvent = &stop;
    std::thread setter;
    if (k.stopSet) setter = std::thread([&] {
      ::usleep(200000);
      stop.Set();
    });
    Reply r = Get(c, "/silent", 64);
    // Joined before the checks, so the thread never outlives the event and the loop state that it
    // captures by reference.
    if (setter.joinable()) setter.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lastError, k.error);
  }
}

// Programs the client starts (system commands, the updater) must not hold its gateway
// connection open after the client closed it, nor get to use it.
TEST_F(HttpClientTest, TheConnectionIsNotInheritedByStartedPrograms) {
  InternetHttpClient c;
  // Keeps the connection open after the request, so its socket is still there to inspect.
  c.m_bKeepConnection = 1;
  ASSERT_EQ(Get(c, "/len/10", 64).result, 1);
  int networkSockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int domain = -1;
    socklen_t len = sizeof domain;
    // getsockopt fails on descriptors that are not sockets, and those are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    // Only IPv4 and IPv6 sockets count; local sockets and other descriptors are left out.
    if (domain != AF_INET && domain != AF_INET6) continue;
    ++networkSockets;
    // Each network socket must carry close-on-exec, so that a program started through exec never
    // receives it.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd << " is inherited";
  }
  // Guards against a test that passes without seeing any socket at all.
  EXPECT_GT(networkSockets, 0) << "the kept connection was not found";
}

TEST_F(HttpClientTest, AfterAFailedConnectTheNextRequestConnectsAgain) {
  InternetHttpClient c;
  uint32_t size = 16;
  char buffer[16];
  ASSERT_EQ(c.SetUrl(ClosedUrl("/len/3")), 1);
  c.m_strVerb = "GET";
  EXPECT_EQ(c.SendRequest(buffer, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToBuffer), 0);
  // The first failure is a connect failure, and the object must not stay stuck in that state.
  EXPECT_EQ(c.m_dwLastError, kInternetErrorCannotConnect);
  Reply r = Get(c, "/len/3", 16);
  // The same object connects again to the working server and reads the body.
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.Text(), "abc");
}

TEST_F(HttpClientTest, BadArgumentsFailWithMinusTwoAndSendNothing) {
  char buffer[16];
  uint32_t size = sizeof buffer;
  struct Case {
    const char* name;
    const char* url;  // null: Reset without a new URL
    const char* verb;
    void* dest;
    bool sink;
  } cases[] = {
      {"no destination", "/len/3", "GET", nullptr, true},
      {"no verb", "/len/3", "", buffer, true},
      {"no sink", "/len/3", "GET", buffer, false},
      {"reset without a new url", nullptr, "GET", buffer, true},
      {"unsupported scheme", "ftp://127.0.0.1/x", "GET", buffer, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    InternetHttpClient c;
    // Opens a connection first, so that the later Peer call can show whether the failure closed
    // it.
    std::string first = Peer(c);
    if (k.url == nullptr) {
      // Reset clears the URL, so this request has no target.
      c.Reset();
    } else {
      // Paths that start with '/' go to the test server; anything else, such as the ftp URL, is
      // used as written.
      std::string url = k.url[0] == '/' ? server().Url(k.url) : k.url;
      ASSERT_EQ(c.SetUrl(url), 1);
    }
    c.m_strVerb = k.verb;
    // A missing destination, an empty verb, a null sink, a missing URL or an unsupported scheme
    // must each fail before anything is sent.
    EXPECT_EQ(c.SendRequest(k.dest, &size, nullptr, 0, nullptr, 0,
                            k.sink ? &InternetHttpClient::OnDataToBuffer : nullptr),
              0);
    EXPECT_EQ(c.m_dwLastError, kHttpErrorBadArguments);
    // The failure closed the object.
    EXPECT_NE(Peer(c), first);
  }
}

TEST_F(HttpClientTest, SetUrlRefusesALongPartAndKeepsThePreviousUrl) {
  InternetHttpClient c;
  ASSERT_EQ(c.SetUrl(server().Url("/len/3")), 1);
  // "/" followed by 255 characters, 256 in all, is refused as an object.
  EXPECT_EQ(c.SetUrl(server().Url("/" + std::string(255, 'p'))), 0);
  // A query of the same length is refused as well.
  EXPECT_EQ(c.SetUrl(server().Url("/echo?" + std::string(255, 'q'))), 0);
  // A refused URL leaves both the parsed object and the stored URL as they were.
  EXPECT_EQ(c.m_strObject, "/len/3");
  EXPECT_EQ(c.m_strUrl, server().Url("/len/3"));
  // The request still goes to the URL kept from before the refused ones.
  EXPECT_EQ(Get(c, "/len/3", 16).Text(), "abc");
}

TEST_F(HttpClientTest, TheObjectNameIsPathAndExtra) {
  struct Case {
    const char* url;
    int32_t scheme;
    const char* host;
    int32_t port;
    const char* object;
  } cases[] = {
      {"https://192.0.2.7:8443/", kSchemeHttps, "192.0.2.7", 8443, "/"},
      {"https://gw.example/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=ab&language=1", kSchemeHttps, "gw.example",
       443, "/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=ab&language=1"},
      {"http://gw.example/a%20b?x=%26", kSchemeHttp, "gw.example", 80, "/a b?x=&"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    InternetHttpClient c;
    ASSERT_EQ(c.SetUrl(k.url), 1);
    EXPECT_EQ(c.m_strUrl, k.url);
    EXPECT_EQ(c.m_nScheme, k.scheme);
    EXPECT_EQ(c.m_strHost, k.host);
    EXPECT_EQ(c.m_nPort, k.port);
    EXPECT_EQ(c.m_strObject, k.object);
  }
}

TEST_F(HttpClientTest, EscapesInTheUrlReachTheServerAsWritten) {
  InternetHttpClient c;
  Reply r = Get(c, "/echo?a=%26b&c=d%20e&f=%2F", 1024);
  ASSERT_EQ(r.result, 1);
  // Although the stored object is decoded, the request line carries the escapes exactly as
  // written, and the server echoes that target.
  EXPECT_NE(r.Text().find("target=/echo?a=%26b&c=d%20e&f=%2F\n"), std::string::npos) << r.Text();
}

TEST_F(HttpClientTest, APostCarriesItsBodyAndTheCallersHeaders) {
  InternetHttpClient c;
  ASSERT_EQ(c.SetUrl(server().Url("/echo")), 1);
  c.m_strVerb = "POST";
  // The body is sent as given; its escape is not decoded.
  std::string form = "username=alice&password=p%40ss";
  // Each header line ends in CRLF, and the length is passed separately rather than found by a
  // terminator.
  std::string headers = "X-Test: yes\r\nX-Other: 1\r\n";
  char buffer[1024];
  uint32_t size = sizeof buffer;
  // The buffer sink writes a zero after the reply, which lets the echo be read as a C string.
  ASSERT_EQ(c.SendRequest(buffer, &size, headers.data(), static_cast<uint32_t>(headers.size()), form.data(),
                          static_cast<uint32_t>(form.size()), &InternetHttpClient::OnDataToBuffer),
            1);
  std::string text = buffer;
  EXPECT_NE(text.find("method=POST\n"), std::string::npos) << text;
  EXPECT_NE(text.find("body=" + form + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x-test=yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("agent=") + kHttpUserAgent + "\n"), std::string::npos) << text;
  // Nothing the caller did not ask for: no declared body type, no accept types.
  EXPECT_NE(text.find("content-type=(none)\naccept=(none)\n"), std::string::npos) << text;

  // Types the caller names go as given.
  headers = "Content-Type: text/plain\r\nAccept: text/*\r\n";
  // The URL is set again before the second request on the same object.
  ASSERT_EQ(c.SetUrl(server().Url("/echo")), 1);
  size = sizeof buffer;
  ASSERT_EQ(c.SendRequest(buffer, &size, headers.data(), static_cast<uint32_t>(headers.size()), form.data(),
                          static_cast<uint32_t>(form.size()), &InternetHttpClient::OnDataToBuffer),
            1);
  text = buffer;
  EXPECT_NE(text.find("content-type=text/plain\naccept=text/*\n"), std::string::npos) << text;

  // The next request of the same object is a plain GET again, without the body.
  Reply again = Get(c, "/echo", 1024);
  ASSERT_EQ(again.result, 1);
  EXPECT_NE(again.Text().find("method=GET\n"), std::string::npos) << again.Text();
  EXPECT_NE(again.Text().find("body=\n"), std::string::npos) << again.Text();
}

// A file sink that also records the stages and chunk sizes it saw, as the updater's
// progress dialog overrides it.
class RecordingClient : public InternetHttpClient {
 public:
  // Records every stage and the size of each data chunk, then hands the call to the base class so
  // the file is still written.
  int32_t OnDataToFile(int32_t stage, const void* data, uint32_t size) override {
    stages.push_back(stage);
    if (stage == kSinkData) chunks.push_back(size);
    return InternetHttpClient::OnDataToFile(stage, data, size);
  }
  std::vector<int32_t> stages;
  std::vector<uint32_t> chunks;
};

class HttpFileTest : public HttpClientTest {
 protected:
  // Used by the file tests: a file sink takes a path as its destination and no size, so size
  // starts at 0.
  int Download(InternetHttpClient& c, const std::string& url, const std::string& file) {
    EXPECT_EQ(c.SetUrl(url), 1);
    c.m_strVerb = "GET";
    uint32_t size = 0;
    // const_cast only because SendRequest takes a non-const destination.
    return c.SendRequest(const_cast<char*>(file.c_str()), &size, nullptr, 0, nullptr, 0,
                         &InternetHttpClient::OnDataToFile);
  }
  // A temporary directory for the downloads.
  testsupport::TempTree tree_;
};

TEST_F(HttpFileTest, AFileReplyArrivesWholeInChunksThroughAnOverride) {
  RecordingClient c;
  std::string file = tree_.File("download.bin");
  // The old file is longer than the body, so a file that ends at exactly 50000 bytes shows it was
  // replaced rather than overwritten in place.
  testsupport::WriteFileBytes(file, std::string(70000, 'x'));  // replaced, not appended to
  ASSERT_EQ(Download(c, server().Url("/len/50000"), file), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(file), BodyOf(50000));
  // At least a begin stage, one data stage and an end stage.
  ASSERT_GE(c.stages.size(), 3u);
  EXPECT_EQ(c.stages.front(), kSinkBegin);
  EXPECT_EQ(c.stages.back(), kSinkEnd);
  uint32_t total = 0;
  for (uint32_t n : c.chunks) {
    // No chunk handed to the sink is larger than kHttpChunkBytes.
    EXPECT_LE(n, kHttpChunkBytes);
    total += n;
  }
  // The chunk sizes add up to the whole body, so no data stage was skipped.
  EXPECT_EQ(total, 50000u);
  c.Close();
}

TEST_F(HttpFileTest, AFileReplyWithoutContentLengthIsKeptWhole) {
  InternetHttpClient c;
  std::string file = tree_.File("chunked.bin");
  ASSERT_EQ(Download(c, server().Url("/nolength/25000"), file), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(file), BodyOf(25000));
}

TEST_F(HttpFileTest, AFailureBeforeTheReplyLeavesAnExistingFileAlone) {
  RecordingClient c;
  std::string file = tree_.File("kept.bin");
  testsupport::WriteFileBytes(file, "previous");
  // The connect fails before any reply, so the file is neither opened nor truncated.
  EXPECT_EQ(Download(c, ClosedUrl("/len/5"), file), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "previous");
  // The sink sees only the failure stage; with no begin stage, the existing file is never touched.
  EXPECT_EQ(c.stages, std::vector<int32_t>{kSinkFailed});
}

TEST_F(HttpFileTest, AFailureWhileReadingDeletesThePartialFile) {
  RecordingClient c;
  std::string file = tree_.File("partial.bin");
  testsupport::WriteFileBytes(file, "previous");
  EXPECT_EQ(Download(c, server().Url("/truncated"), file), 0);
  // Once the body has started, a failure deletes the file, even though a file was there before the
  // download.
  EXPECT_FALSE(testsupport::FileExists(file));
  EXPECT_EQ(c.stages.front(), kSinkBegin);
  EXPECT_EQ(c.stages.back(), kSinkFailed);
}

TEST_F(HttpFileTest, AFileThatCannotBeCreatedFailsWithMinusOne) {
  InternetHttpClient c;
  EXPECT_EQ(Download(c, server().Url("/len/5"), tree_.File("missing/folder/file.bin")), 0);
  // The missing folder makes the file impossible to create, which the request reports with its own
  // error.
  EXPECT_EQ(c.m_dwLastError, kHttpErrorFileNotCreated);
}

TEST_F(HttpFileTest, ADownloadIsANewFileOfItsOwnerNeverWrittenThroughWhatStoodThere) {
  std::string victim = tree_.File("victim.txt");
  testsupport::WriteFileBytes(victim, "someone else's file");
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"a link to another file", true}, {"a file left by someone", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string file = tree_.File("download.exe");
    ::unlink(file.c_str());
    if (k.link) {
      // A symbolic link at the download path pointing at another file.
      ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    } else {
      testsupport::WriteFileBytes(file, "planted");
      ::chmod(file.c_str(), 0666);
    }
    InternetHttpClient c;
    ASSERT_EQ(Download(c, server().Url("/len/100"), file), 1);
    struct stat st{};
    // lstat does not follow links, so a regular file here means the link itself was replaced.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The new file is readable and writable only by its owner, whatever the planted file's mode
    // was.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::ReadFileBytes(file), BodyOf(100));
    // The file the link pointed at keeps its content.
    EXPECT_EQ(testsupport::ReadFileBytes(victim), "someone else's file");
  }
}

TEST_F(HttpFileTest, AnOpenFileGetsTheWholeReplyFromItsStartOrNothing) {
  const struct {
    const char* name;
    std::string url;
    int result;
    std::string left;
  } cases[] = {
      {"a whole reply replaces what the file held", server().Url("/len/50000"), 1, BodyOf(50000)},
      {"a reply without a length", server().Url("/nolength/25000"), 1, BodyOf(25000)},
      {"a reply cut short leaves it empty", server().Url("/truncated"), 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = tree_.File("download.bin");
    ::unlink(file.c_str());
    // Created fresh and exclusively, then filled with 70000 bytes that every case expects to
    // disappear.
    platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string earlier(70000, 'x');
    ASSERT_EQ(::write(fd.get(), earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));
    InternetHttpClient c;
    ASSERT_EQ(c.SetUrl(k.url), 1);
    c.m_strVerb = "GET";
    uint32_t size = 0;
    // The descriptor sink takes a pointer to the descriptor as its destination.
    int descriptor = fd.get();
    EXPECT_EQ(c.SendRequest(&descriptor, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToDescriptor),
              k.result);
    // A whole reply is written from the start of the file and leaves nothing of the old bytes; a
    // reply cut short leaves the file empty.
    EXPECT_EQ(testsupport::ReadFileBytes(file), k.left);
  }
}

TEST_F(HttpFileTest, AFileWriteThatFailsFailsTheRequestAndDeletesThePartialFile) {
  std::string file = tree_.File("toolarge.bin");
  // In a child whose files may not grow beyond 4 KiB, so a write fails as on a full disk.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes, well below the 50000-byte body.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    InternetHttpClient c;
    int result = Download(c, server().Url("/len/50000"), file);
    // The request must fail with the write error and remove its partial file.
    bool ok = result == 0 && c.m_dwLastError == kHttpErrorFileWriteFailed && !testsupport::FileExists(file);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that died from a signal is a failure here as well.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed write was reported as success or left the file";
}

// A limit on the body: a reply that announces more is refused before its body, one that
// brings more is cut when it passes the limit; either way nothing of it is left, in a
// file the client names or in one it holds open.
TEST_F(HttpFileTest, ABodyPastTheLimitIsCutAsItArrivesAndLeavesNothing) {
  constexpr uint32_t kLimit = 100000;
  const struct {
    const char* name;
    std::string path;
    int result;
    int32_t error;
  } cases[] = {
      {"exactly the limit", "/len/100000", 1, 0},
      {"one byte more, announced", "/len/100001", 0, kHttpErrorReplyTooLarge},
      {"more announced than ever comes", "/hugelength", 0, kHttpErrorReplyTooLarge},
      {"no length, more than the limit comes", "/nolength/2000000", 0, kHttpErrorReplyTooLarge},
  };
  // Each case runs twice: once with a file that the client creates by name, and once with a
  // descriptor that the test opens.
  for (const bool named : {true, false}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (named ? ", a named file" : ", an open file"));
      const std::string file = tree_.File("download.bin");
      ::unlink(file.c_str());
      InternetHttpClient c;
      c.m_dwMaxBodyBytes = kLimit;
      int result = 0;
      if (named) {
        result = Download(c, server().Url(k.path), file);
      } else {
        platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        // The earlier bytes must be gone on success and on failure alike.
        ASSERT_EQ(::write(fd.get(), "earlier", 7), 7);
        ASSERT_EQ(c.SetUrl(server().Url(k.path)), 1);
        c.m_strVerb = "GET";
        uint32_t size = 0;
        int descriptor = fd.get();
        result = c.SendRequest(&descriptor, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToDescriptor);
      }
      EXPECT_EQ(result, k.result);
      EXPECT_EQ(c.m_dwLastError, k.error);
      // On success the file holds exactly 100000 bytes.
      if (k.result == 1)
        EXPECT_EQ(testsupport::ReadFileBytes(file), BodyOf(kLimit));
      else if (named)
        EXPECT_FALSE(testsupport::FileExists(file));
      else
        EXPECT_EQ(testsupport::ReadFileBytes(file), "");
    }
  }
}

TEST_F(HttpClientTest, AConnectTimeOutEndsAConnectThatHangs) {
  // A listener whose port never answers, so the connect or handshake hangs.
  testsupport::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  InternetHttpClient c;
  ASSERT_EQ(c.SetUrl("https://127.0.0.1:" + std::to_string(listener.port()) + "/"), 1);
  c.m_strVerb = "GET";
  // Turns the connect time-out on; 300 ms bounds the wait, and the result is
  // kInternetErrorTimeout.
  c.m_bUseTimeout = 1;
  c.m_dwTimeout = 300;
  char buffer[16];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(c.SendRequest(buffer, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToBuffer), 0);
  EXPECT_EQ(c.m_dwLastError, kInternetErrorTimeout);
}

class CookieTest : public HttpClientTest {
 protected:
  // The Cookie header that a new object sends to a path of the server.
  static std::string CookieSent(const std::string& path = "/echo") {
    // A new object for each call, so the cookie sent comes from the shared store and not from the
    // object.
    InternetHttpClient c;
    Reply r = Get(c, path, 4096);
    EXPECT_EQ(r.result, 1);
    std::string text = r.Text();
    size_t at = text.find("cookie=");
    size_t end = text.find('\n', at);
    // 7 is the length of "cookie="; when the echo has no such line, the result is empty.
    return at == std::string::npos ? std::string() : text.substr(at + 7, end - at - 7);
  }
};

TEST_F(CookieTest, ACookieSetForTheGatewayGoesWithEveryLaterRequest) {
  // A null name means the data carries the name=value pair itself.
  ASSERT_EQ(InternetSetCookie(server().Url("/"), nullptr,
                              "Quorix_SSLID=0123456789abcdef; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT"),
            1);
  EXPECT_NE(CookieSent().find("Quorix_SSLID=0123456789abcdef"), std::string::npos);
  // path=/ sends the cookie to deeper paths too.
  EXPECT_NE(CookieSent("/echo/deeper/path").find("Quorix_SSLID=0123456789abcdef"), std::string::npos);

  // Replaced by a later value of the same name, then deleted by an expired one.
  ASSERT_EQ(InternetSetCookie(server().Url("/"), nullptr,
                              "Quorix_SSLID=deleted; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT"),
            1);
  std::string sent = CookieSent();
  EXPECT_NE(sent.find("Quorix_SSLID=deleted"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("0123456789abcdef"), std::string::npos) << sent;
  // An expiry in the past deletes the cookie of the same name and path.
  ASSERT_EQ(InternetSetCookie(server().Url("/"), nullptr,
                              "Quorix_SSLID=deleted; path=/;expires=Thu, 01-Jan-1900 00:00:01 GMT"),
            1);
  EXPECT_EQ(CookieSent().find("Quorix_SSLID"), std::string::npos);
}

TEST_F(CookieTest, ACookieGoesOnlyWhereItsHostAndPathMatch) {
  // With a name given, the data starts with the value and is followed by the attributes.
  ASSERT_EQ(InternetSetCookie(server().Url("/verify"), "MAC_Addr",
                              "00-11-22-33-44-55; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT"),
            1);
  // No path attribute: the default path comes from the URL's directory, /echo/passwd, so /echo
  // does not get the cookie but /echo/passwd/y does.
  ASSERT_EQ(InternetSetCookie(server().Url("/echo/passwd/x"), nullptr, "only_here=1"), 1);
  // Same port but a different host name, so it never goes to 127.0.0.1.
  ASSERT_EQ(InternetSetCookie("https://localhost:" + std::to_string(server().port()) + "/", nullptr,
                              "other_host=1; path=/"),
            1);
  std::string sent = CookieSent();
  EXPECT_NE(sent.find("MAC_Addr=00-11-22-33-44-55"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("only_here"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("other_host"), std::string::npos) << sent;
  EXPECT_NE(CookieSent("/echo/passwd/y").find("only_here=1"), std::string::npos);
}

TEST_F(CookieTest, AnEnormousMaxAgeKeepsTheCookieInsteadOfOverflowingItsExpiry) {
  // The first max-age is the largest signed 64-bit value, and the second does not fit in 64 bits
  // at all; both must keep the cookie instead of dating it in the past.
  ASSERT_EQ(InternetSetCookie(server().Url("/"), nullptr, "long_lived=1; path=/; max-age=9223372036854775807"), 1);
  ASSERT_EQ(InternetSetCookie(server().Url("/"), nullptr, "longer_lived=2; path=/; max-age=99999999999999999999"), 1);
  std::string sent = CookieSent();
  EXPECT_NE(sent.find("long_lived=1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("longer_lived=2"), std::string::npos) << sent;
}

TEST_F(CookieTest, CookiesThatARepliesSetsAreSentByOtherObjectsOnOtherThreads) {
  {
    InternetHttpClient c;
    // The server answers this path with a Set-Cookie carrying the name and value from the path;
    // the object is destroyed before the cookie is read.
    ASSERT_EQ(Get(c, "/setcookie/from_reply/v42", 64).result, 1);
  }
  std::string sent;
  // Read by a new object on another thread, which shows the store is not tied to one object or
  // thread.
  std::thread t([&] { sent = CookieSent(); });
  t.join();
  EXPECT_NE(sent.find("from_reply=v42"), std::string::npos) << sent;
}

// "secure" and "HttpOnly" are two columns of a stored cookie; neither stands for the
// other.
TEST(CookieStore, SecureAndHttpOnlyAreKeptEachInItsOwnColumn) {
  // Cleared first, so the stored lines come only from this test.
  testsupport::ClearStoredCookies();
  const struct {
    const char* cookie;
    bool httpOnly;
    bool secure;
  } cases[] = {
      {"plain=1; path=/", false, false},
      {"secured=1; path=/; secure", false, true},
      {"scriptless=1; path=/; HttpOnly", true, false},
      {"both=1; path=/; Secure; httponly", true, true},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(InternetSetCookie("https://gw.example/", nullptr, k.cookie), 1) << k.cookie;
  }
  const std::vector<std::string> stored = testsupport::StoredCookies();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cookie);
    const std::string name = std::string(k.cookie).substr(0, std::string(k.cookie).find('='));
    const std::string* line = nullptr;
    for (const std::string& l : stored)
      if (l.find("\t" + name + "\t") != std::string::npos) line = &l;
    ASSERT_NE(line, nullptr);
    // HttpOnly is marked by a prefix on the domain column, not by a column of its own.
    EXPECT_EQ(line->starts_with("#HttpOnly_"), k.httpOnly) << *line;
    // domain, subdomains, path, secure, ...
    std::vector<std::string> columns;
    // at may equal the size so that an empty last column after a trailing tab is kept; min turns
    // "no more tabs" into the end of the line, for example "a\tb" gives "a" and "b".
    for (size_t at = 0; at <= line->size();) {
      const size_t tab = std::min(line->find('\t', at), line->size());
      columns.push_back(line->substr(at, tab - at));
      at = tab + 1;
    }
    ASSERT_GE(columns.size(), 7u) << *line;
    // Column 3 is the secure flag, written as TRUE or FALSE.
    EXPECT_EQ(columns[3], k.secure ? "TRUE" : "FALSE") << *line;
  }
  testsupport::ClearStoredCookies();
  EXPECT_TRUE(testsupport::StoredCookies().empty());
}

TEST(CookieStore, RefusesWhatCannotBeACookieForTheUrl) {
  testsupport::ClearStoredCookies();
  const struct {
    const char* url;
    const char* name;
    const char* data;
  } cases[] = {
      {"ftp://gw/", nullptr, "a=1"},
      {"not a url", nullptr, "a=1"},
      {"https://gw/", nullptr, "novalue"},
      {"https://gw/", nullptr, "=1"},
      {"https://gw/", nullptr, "a=1\tb"},
      {"https://gw/", nullptr, "a=1\r\nSet-Cookie: b=2"},
      {"https://gw.example/", nullptr, "a=1; domain=other.example"},
      {"https://gw.example/", nullptr, "a=1; domain=w.example"},
      // Host and path are decoded before they go into the stored line.
      {"http://a%09b/", nullptr, "a=1"},
      {"https://gw/x%0ay/", nullptr, "a=1"},
      {"https://gw/x%0d%0ay/z", nullptr, "a=1; path=/"},
      {"https://gw/x%7f/", nullptr, "a=1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.url) + " " + k.data);
    EXPECT_EQ(InternetSetCookie(k.url, k.name, k.data), 0);
  }
  // A refused cookie leaves nothing stored.
  EXPECT_EQ(testsupport::StoredCookies(), std::vector<std::string>{}) << "what was refused is not stored either";
  // A parent domain written with a leading dot is accepted for the host.
  EXPECT_EQ(InternetSetCookie("https://gw.example/", nullptr, "a=1; domain=.example"), 1);
  // An escape of a printable character is a URL like any other.
  EXPECT_EQ(InternetSetCookie("https://gw/x%2dy/z", nullptr, "b=2"), 1);
  const std::vector<std::string> stored = testsupport::StoredCookies();
  // Exactly one stored line carries the decoded path.
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                          [](const std::string& line) { return line.find("\t/x-y\t") != std::string::npos; }),
            1)
      << stored.size();
  testsupport::ClearStoredCookies();
}

// The cookie list has rules of its own for names with a security prefix: what it drops
// is reported as not stored, and what it keeps as stored.
TEST(CookieStore, ACookieTheListDropsIsReportedAsNotStored) {
  testsupport::ClearStoredCookies();
  const struct {
    const char* url;
    const char* data;
    bool stored;
  } cases[] = {
      {"https://gw.example/", "__Host-a=1; path=/", false},
      {"https://gw.example/", "__Host-b=1; secure; path=/; domain=gw.example", false},
      {"https://gw.example/x/", "__Host-c=1; secure", false},
      {"http://gw.example/", "__Secure-d=1", false},
      {"https://gw.example/", "__secure-e=1; path=/", false},
      {"http://gw.example/", "\x01__Secure-f=1", false},
      {"https://gw.example/", "__Host-g=1; secure; path=/", true},
      {"https://gw.example/", "__Secure-h=1; secure", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.url) + " " + k.data);
    // The return value agrees with what the store actually holds for that name.
    EXPECT_EQ(InternetSetCookie(k.url, nullptr, k.data), k.stored ? 1 : 0);
    const std::string name = std::string(k.data).substr(0, std::string(k.data).find('='));
    const std::vector<std::string> stored = testsupport::StoredCookies();
    const auto named = [&](const std::string& line) { return line.find("\t" + name + "\t") != std::string::npos; };
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), named), k.stored ? 1 : 0);
  }
  // Deleting a cookie by an expired one is storing it.
  EXPECT_EQ(InternetSetCookie("https://gw.example/", nullptr, "__Secure-h=0; secure; max-age=0"), 1);
  // Deleting a name that was never set also returns 1.
  EXPECT_EQ(InternetSetCookie("https://gw.example/", nullptr, "never_set=0; max-age=0"), 1);
  testsupport::ClearStoredCookies();
}

class ClientCertTest : public HttpClientTest {
 protected:
  // The chooser is process-wide, so clearing it keeps one test's chooser from reaching later
  // tests.
  void TearDown() override { SetClientCertificateChooser(nullptr); }
  static std::string WhoAmI(InternetHttpClient& c, const std::string& url, int* result) {
    EXPECT_EQ(c.SetUrl(url), 1);
    c.m_strVerb = "GET";
    // Zero-filled, so a failed request returns an empty text.
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    *result = c.SendRequest(buffer, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToBuffer);
    return buffer;
  }
  static ClientCertificate UserCert() {
    ClientCertificate cert;
    EXPECT_TRUE(cert.Load(server().ClientPemPath()));
    return cert;
  }
  // Returning true hands the filled certificate to the client; Cancel returns false and supplies
  // none.
  static bool ChooseUserCert(ClientCertificate* chosen) {
    *chosen = UserCert();
    return true;
  }
  static bool Cancel(ClientCertificate*) { return false; }
  // Counts the times the user was asked, and cancels.
  static bool CountAndCancel(ClientCertificate*) {
    ++asked_;
    return false;
  }
  // Reset to 0 before each case, since the chooser counts every time it is called.
  static inline int asked_ = 0;
};

TEST_F(ClientCertTest, LoadsPemAndPkcs12FilesAndRefusesAWrongPassword) {
  ClientCertificate pem;
  EXPECT_TRUE(pem.Load(server().ClientPemPath()));
  ClientCertificate p12;
  // The PKCS#12 file needs its password; it holds the same certificate as the PEM file, which
  // X509_cmp confirms by returning 0.
  EXPECT_TRUE(p12.Load(server().ClientP12Path(), "secret"));
  EXPECT_EQ(X509_cmp(pem.cert(), p12.cert()), 0);
  ClientCertificate wrong;
  EXPECT_FALSE(wrong.Load(server().ClientP12Path(), "not the password"));
  // A failed load leaves the object without a valid certificate.
  EXPECT_FALSE(wrong.Valid());
  EXPECT_FALSE(wrong.Load("/nonexistent/cert.pem"));
}

TEST_F(ClientCertTest, TheObjectsCertificateGoesWithItsRequestsUntilClose) {
  InternetHttpClient c;
  int result = 0;
  EXPECT_EQ(WhoAmI(c, server().Url("/whoami"), &result), "none");
  ASSERT_EQ(result, 1);
  // A certificate set on the object goes with its next request, even over a connection that was
  // opened without one.
  c.m_pClientCert = std::make_unique<ClientCertificate>(UserCert());
  EXPECT_EQ(WhoAmI(c, server().Url("/whoami"), &result), "corvane-test-user");
  ASSERT_EQ(result, 1);
  c.Close();
  // Close frees the certificate, and the next request goes without one.
  EXPECT_EQ(c.m_pClientCert, nullptr);
  EXPECT_EQ(WhoAmI(c, server().Url("/whoami"), &result), "none");
  ASSERT_EQ(result, 1);
  c.m_pClientCert = std::make_unique<ClientCertificate>(UserCert());
  c.Reset();
  // Reset frees it as well.
  EXPECT_EQ(c.m_pClientCert, nullptr);
}

TEST_F(ClientCertTest, AServerThatInsistsOnACertificateLetsTheUserChooseOne) {
  InternetHttpClient c;
  int result = 1;
  WhoAmI(c, server().RequiredCertUrl("/whoami"), &result);
  // With no chooser set, a server that demands a certificate makes the request fail with
  // kInternetErrorClientAuthCertNeeded.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.m_dwLastError, kInternetErrorClientAuthCertNeeded);

  SetClientCertificateChooser(&ClientCertTest::Cancel);
  // A chooser that cancels gives the same failure.
  WhoAmI(c, server().RequiredCertUrl("/whoami"), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.m_dwLastError, kInternetErrorClientAuthCertNeeded);

  SetClientCertificateChooser(&ClientCertTest::ChooseUserCert);
  // Once the chooser supplies a certificate, the same object gets through after its two failures.
  EXPECT_EQ(WhoAmI(c, server().RequiredCertUrl("/whoami"), &result), "corvane-test-user");
  EXPECT_EQ(result, 1);
}

// Only a server that asked for a certificate and then broke off wants one: a connection
// that breaks before any reply on a server that never asked is no reason to ask the user.
TEST_F(ClientCertTest, OnlyAServerThatAskedForACertificateMakesTheUserChooseOne) {
  SetClientCertificateChooser(&ClientCertTest::CountAndCancel);
  const struct {
    const char* name;
    std::string url;
    int32_t lastError;
    int asked;
  } cases[] = {
      {"never asks, breaks off", server().NoCertUrl("/drop"), kInternetErrorInvalidServerResponse, 0},
      {"insists", server().RequiredCertUrl("/whoami"), kInternetErrorClientAuthCertNeeded, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    asked_ = 0;
    InternetHttpClient c;
    int result = 1;
    WhoAmI(c, k.url, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.m_dwLastError, k.lastError);
    // The chooser is called once for the server that demands a certificate and never for the one
    // that does not.
    EXPECT_EQ(asked_, k.asked);
  }
}
