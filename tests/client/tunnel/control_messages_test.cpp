// Request texts, reply framing over scripted reads, and reply names.
#include "client/tunnel/control_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/core/settings.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

namespace {

// The 32-character session id that SetGateway copies into ClientSettings.sessionId; every request
// text is expected to carry it verbatim right after the cookie name.
constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

// Resets the global settings that the request formatters read. The host field is zeroed first and
// then filled with at most sizeof host - 1 bytes, so it always stays NUL-terminated and a longer
// name is cut at that point.
void SetGateway(const std::string& host, uint16_t port) {
  std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
  std::memcpy(ClientSettings.host, host.data(), std::min(host.size(), sizeof ClientSettings.host - 1));
  ClientSettings.port = port;
  std::memcpy(ClientSettings.sessionId, kSession, sizeof ClientSettings.sessionId);
}

// One formatted request paired with the exact bytes it must equal; `what` names the case when the
// comparison fails.
struct RequestCase {
  const char* what;
  std::string text;
  std::string expected;
};

TEST(ControlRequests, TextsMatchTheWireFormsByteForByte) {
  SetGateway("gw.example.test", 8443);
  const std::string host = "Host: gw.example.test:8443\r\n";
  const std::string cookie = std::string("Cookie: Quorix_SSLID=") + kSession + "\r\n";
  const RequestCase cases[] = {
      {"plain", FormatPlainRequest("action/TunnelInfo"),
       "GET /sslvpn/action/TunnelInfo HTTP/1.1\r\n" + host + "Content-length: 0\r\n" + cookie +
           "\r\n"},
      {"with body", FormatBodyRequest("SSLVPN_IP_RES_ACCESS_LOG", "10.0.0.1-80-6"),
       "GET /sslvpn/SSLVPN_IP_RES_ACCESS_LOG HTTP/1.1\r\n" + host + "Content-length: 13\r\n" +
           cookie + "\r\n10.0.0.1-80-6"},
      {"keep-alive", FormatKeepAliveRequest("Recv_Bytes=1;Send_Bytes=2;tapTime=3"),
       "POST /virtualRequest/SSLVPN_KEEP_ALIVE HTTP/1.1\r\n" + host + "Content-length: 35\r\n" +
           cookie + "\r\nRecv_Bytes=1;Send_Bytes=2;tapTime=3"},
      {"exit", FormatExitRequest(),
       "GET /sslvpn/SSLVPN_IP_EXIT HTTP/1.1\r\n" + host + cookie + "\r\n"},
  };
  for (const RequestCase& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;

  // The TCP data header differs from the other requests: its Cookie comes before Content-length,
  // and a Client-Type line follows. The return value is the count of bytes written, positive on
  // success.
  char tcp[256];
  int n = FormatTcpDataHeader(tcp, sizeof tcp, "SSLVPN_CLIENT_TCP_DATA", 1400, 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(tcp, static_cast<size_t>(n)),
            "GET /sslvpn/SSLVPN_CLIENT_TCP_DATA HTTP/1.1\r\n" + host + cookie +
                "Content-length: 1400\r\nClient-Type: 1\r\n\r\n");
}

// The find checks below only pass if all 269 bytes survive SetGateway, so this test relies on
// ClientSettings.host holding more than 269 characters.
TEST(ControlRequests, LongHostNameIsNeverCut) {
  // 269 characters: more than the 256 bytes the requests were once formatted into.
  std::string longHost(269, 'h');
  SetGateway(longHost, 443);
  for (const std::string& text :
       {FormatPlainRequest("SSLVPN_IP_USBKEY_INFO_REQUEST"), FormatExitRequest(),
        FormatKeepAliveRequest("Recv_Bytes=0;Send_Bytes=0;tapTime=0")}) {
    // Both the whole host line and the cookie followed directly by the blank line must appear. A
    // cut host, or a cut at the end of a full fixed buffer, would fail one of them.
    EXPECT_NE(text.find("Host: " + longHost + ":443\r\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("Quorix_SSLID=") + kSession + "\r\n\r\n"), std::string::npos);
  }
  // A 200-byte buffer cannot hold a header that carries the 269-byte host, so the formatter must
  // return -1 instead of writing part of it.
  char small[200];
  EXPECT_EQ(FormatTcpDataHeader(small, sizeof small, "SSLVPN_CLIENT_TCP_DATA", 10, 1), -1);
}

// TcpDataHeaderStart yields the fixed part up to the length number, and FormatTcpDataHeaderAfter
// appends the number, the Client-Type line and the blank line. A size equal to the text fails
// because the terminating NUL needs one more byte. With that byte it succeeds and returns the
// length without the NUL.
TEST(ControlRequests, TcpDataHeaderFitsOnlyWithRoomForItsTerminator) {
  SetGateway("gw.example", 443);
  const std::string start = TcpDataHeaderStart("SSLVPN_CLIENT_TCP_DATA");
  const std::string whole = start + "1400\r\nClient-Type: 1\r\n\r\n";
  // Filled with 'x' so that std::string(out.data()) stops only at a terminator the formatter
  // actually wrote.
  std::vector<char> out(whole.size() + 1, 'x');
  EXPECT_EQ(FormatTcpDataHeaderAfter(out.data(), whole.size(), start, 1400, 1), -1);
  ASSERT_EQ(FormatTcpDataHeaderAfter(out.data(), out.size(), start, 1400, 1), static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(out.data()), whole);
  // Cut anywhere, in the start or in the numbers: never a partial header.
  for (size_t size : {size_t{0}, start.size() - 1, start.size() + 2, whole.size() - 1})
    EXPECT_EQ(FormatTcpDataHeaderAfter(out.data(), size, start, 1400, 1), -1) << size;
}

// The host is written as given, brackets included, so the port follows the closing bracket.
TEST(ControlRequests, BracketedIpv6HostKeepsItsBracketsInTheHostLine) {
  SetGateway("[2001:db8::1]", 443);
  EXPECT_NE(FormatExitRequest().find("Host: [2001:db8::1]:443\r\n"), std::string::npos);
}

// Hands out scripted chunks, one per read (cut to what the reader asks for).
class ScriptedSource : public ByteSource {
 public:
  // The chunks are moved into a deque. Each Read serves from the front chunk only. When the reader
  // asks for less than the chunk holds, the rest stays in front for the next read.
  explicit ScriptedSource(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  // Every call records its maxLength in `requests`, so tests can check how many bytes the reader
  // asked for. `delivered` sums the bytes handed out.
  int Read(char* data, int maxLength, int* error) override {
    requests.push_back(maxLength);
    // Once the script is used up, every read fails with error 6 and returns 0.
    if (chunks_.empty()) {
      *error = 6;  // the connection's end
      return 0;
    }
    std::string& front = chunks_.front();
    size_t n = std::min(front.size(), static_cast<size_t>(maxLength));
    std::memcpy(data, front.data(), n);
    delivered += static_cast<int>(n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return static_cast<int>(n);
  }
  std::vector<int> requests;
  int delivered = 0;

 private:
  std::deque<std::string> chunks_;
};

// Builds a reply whose length line states the body's exact size. `lengthLine` lets a caller change
// the spelling of the header name.
std::string Reply(const std::string& name, const std::string& body,
                  const std::string& lengthLine = "Content-Length: ") {
  return "HTTP/1.1 200 " + name + "\r\nContent-Type: text/html\r\n" + lengthLine +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The outcome of one ReadPacketFrom call together with the message bytes it framed.
struct ReadResult {
  int32_t ok;
  std::string message;
  PacketParts parts;
  int32_t total;
};

// The buffer is pre-filled with 'x', so the check at `total` proves that ReadPacketFrom wrote a
// '\0' after the message. parts.body must lie exactly headerLength bytes after parts.message.
ReadResult ReadOne(ScriptedSource& source, PacketCarry& carry, int32_t bufferSize = 4096) {
  std::vector<char> buffer(static_cast<size_t>(bufferSize), 'x');
  ReadResult r{};
  r.ok = ReadPacketFrom(source, carry, buffer.data(), bufferSize, &r.total, &r.parts);
  if (r.ok) {
    r.message.assign(buffer.data(), static_cast<size_t>(r.total));
    EXPECT_EQ(buffer[static_cast<size_t>(r.total)], '\0') << "message must be terminated";
    EXPECT_EQ(r.parts.body - r.parts.message, r.parts.headerLength);
  }
  return r;
}

// A single request shows the reader stops once the body stated by Content-Length is in, without
// asking for more.
TEST(ReplyFraming, WholeReplyInOneReadIsComplete) {
  const std::string body = "<body>000\r\n0\r\n</body>";
  std::string reply = Reply("SSLVPN_SEC_POLICY", body);
  ScriptedSource source({reply});
  PacketCarry carry;
  ReadResult r = ReadOne(source, carry);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.message, reply);
  EXPECT_EQ(r.parts.contentLength, static_cast<int32_t>(body.size()));
  EXPECT_EQ(source.requests.size(), 1u);
}

// After the first 512 bytes the header gives the total size. The reader then asks for exactly
// reply.size() - 512 bytes, and after 700 more for reply.size() - 1212, never past the message's
// end.
TEST(ReplyFraming, LongBodyIsCompletedByReadsOfExactlyTheMissingBytes) {
  std::string body(2000, 'b');
  std::string reply = Reply("SSLVPN_IP_USER_RESOURCE", body);
  ScriptedSource source({reply.substr(0, 512), reply.substr(512, 700), reply.substr(1212)});
  PacketCarry carry;
  ReadResult r = ReadOne(source, carry);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.message, reply);
  ASSERT_EQ(source.requests.size(), 3u);
  EXPECT_EQ(source.requests[1], static_cast<int>(reply.size()) - 512);
  EXPECT_EQ(source.requests[2], static_cast<int>(reply.size()) - 1212);
}

// The chunks are bytes 0–8, 9–38, 39 up to size-3, and the last two. With an empty body those last
// two bytes are the final "\r\n" of the blank line.
TEST(ReplyFraming, HeaderSplitAcrossReadsIsCollected) {
  std::string reply = Reply("SSLVPN_IP_SERVER_KEEP_ALIVE", "");
  // Cut inside the header and inside its closing blank line.
  ScriptedSource source({reply.substr(0, 9), reply.substr(9, 30), reply.substr(39, reply.size() - 41),
                         reply.substr(reply.size() - 2)});
  PacketCarry carry;
  ReadResult r = ReadOne(source, carry);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.message, reply);
}

// The first read delivers all of the first and second replies plus 10 bytes of the third. The
// surplus goes into carry, so `b` is served from carry alone, and `c` joins the carried 10 bytes
// with the next read. carry.length of 0 at the end shows nothing is left over.
TEST(ReplyFraming, SecondMessageInTheSameReadIsKeptForTheNextRead) {
  std::string first = Reply("SSLVPN_IP_SERVER_KEEP_ALIVE", "");
  std::string second = Reply("18", "bye");
  std::string third = Reply("0", "");
  // The third message's header starts in the first read and ends in another.
  ScriptedSource source({first + second + third.substr(0, 10), third.substr(10)});
  PacketCarry carry;
  ReadResult a = ReadOne(source, carry);
  ReadResult b = ReadOne(source, carry);
  ReadResult c = ReadOne(source, carry);
  ASSERT_EQ(a.ok, 1);
  ASSERT_EQ(b.ok, 1);
  ASSERT_EQ(c.ok, 1);
  EXPECT_EQ(a.message, first);
  EXPECT_EQ(b.message, second);
  EXPECT_EQ(c.message, third);
  EXPECT_EQ(carry.length, 0);
}

// One stream with the expected result of ReadPacketFrom and, on success, the content length it
// must report.
struct FramingCase {
  const char* what;
  std::string stream;
  int32_t ok;
  int32_t contentLength;
};

// The header name is accepted with either case of its L. The blank after the colon is optional,
// and up to seven digits are allowed, leading zeros included. A sign, non-digits, an empty field,
// eight digits, or a missing header all fail. 9999999 passes the digit rule but not the buffer
// check.
TEST(ReplyFraming, LengthFieldIsCheckedBeforeItSizesAnything) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  const std::string head = "HTTP/1.1 200 X\r\n";
  const FramingCase cases[] = {
      {"lower-case name", head + "Content-length: 3\r\n\r\nabc", 1, 3},
      {"capital L", head + "Content-Length: 3\r\n\r\nabc", 1, 3},
      {"zero length", head + "Content-Length: 0\r\n\r\n", 1, 0},
      {"no blank after colon", head + "Content-Length:3\r\n\r\nabc", 1, 3},
      {"seven digits", head + "Content-Length: 0000004\r\n\r\nabcd", 1, 4},
      {"length not the last header", head + "Content-Length: 2\r\nX-A: b\r\n\r\nab", 1, 2},
      {"missing length", head + "Content-Type: text/html\r\n\r\nabc", 0, 0},
      {"negative length", head + "Content-Length: -5\r\n\r\nabc", 0, 0},
      {"not a number", head + "Content-Length: abc\r\n\r\n", 0, 0},
      {"digits then text", head + "Content-Length: 12ab\r\n\r\n", 0, 0},
      {"empty number", head + "Content-Length: \r\n\r\n", 0, 0},
      {"eight digits", head + "Content-Length: 00000004\r\n\r\nabcd", 0, 0},
      {"beyond the buffer", head + "Content-Length: 9999999\r\n\r\n", 0, 0},
      {"length only in the body", head + "X: y\r\n\r\nlength: 3", 0, 0},
  };
  for (const FramingCase& c : cases) {
    ScriptedSource source({c.stream});
    PacketCarry carry;
    // The full reply buffer size is used, so only the 9999999 case is too large for it.
    ReadResult r = ReadOne(source, carry, kControlReplyBufferSize);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r.parts.contentLength, c.contentLength) << c.what;
    }
  }
  // Each refused length says so; the one beyond the buffer names both sizes.
  EXPECT_EQ(log.Count("]Failed to Parse content length!\r\n"), 7u) << log.Text();
  // The seven malformed or missing lengths each log the parse failure. The oversized one logs its
  // total instead: 16 status bytes, 25 for its length line and 2 for the blank line give 43, plus
  // 9999999 makes 10000042. The buffer size is kControlReplyBufferSize.
  EXPECT_TRUE(log.Contains("]ReadPacket: message of 10000042 bytes does not fit the buffer of 67688 bytes\r\n"))
      << log.Text();
}

// A message that exactly fills the buffer is refused. One byte more, room for the '\0', is
// accepted.
TEST(ReplyFraming, MessageMustLeaveRoomForItsTerminator) {
  std::string reply = Reply("X", std::string(50, 'z'));
  {
    ScriptedSource source({reply});
    PacketCarry carry;
    EXPECT_EQ(ReadOne(source, carry, static_cast<int32_t>(reply.size())).ok, 0);
  }
  ScriptedSource source({reply});
  PacketCarry carry;
  EXPECT_EQ(ReadOne(source, carry, static_cast<int32_t>(reply.size()) + 1).ok, 1);
}

// No blank line appears within kHeaderReadLimit bytes, since the padding line alone is 600 bytes.
// The reader must fail and log this.
TEST(ReplyFraming, HeaderWithoutEndWithin512BytesFails) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  std::string header = "HTTP/1.1 200 X\r\nX-Pad: " + std::string(600, 'p') + "\r\n\r\n";
  ScriptedSource source({header.substr(0, 100), header.substr(100)});
  PacketCarry carry;
  EXPECT_EQ(ReadOne(source, carry).ok, 0);
  // Nothing is taken beyond the header limit.
  EXPECT_EQ(source.delivered, kHeaderReadLimit);
  EXPECT_TRUE(log.Contains("]ReadPacket: failed to Parse head's tail!\r\n")) << log.Text();
}

// The cuts fall at 0 (nothing sent), 10 (inside the status line) and size-3 (inside the body).
// Each ends in error 6 from the source and a failed read.
TEST(ReplyFraming, EndOfStreamInHeaderOrBodyFails) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  std::string reply = Reply("X", "abcdef");
  for (size_t cut : {size_t{0}, size_t{10}, reply.size() - 3}) {
    ScriptedSource source({reply.substr(0, cut)});
    PacketCarry carry;
    EXPECT_EQ(ReadOne(source, carry).ok, 0) << cut;
  }
  // Once per failed read, with the reading side's error code (6: the connection's end).
  EXPECT_EQ(log.Count("]ReadPacket: SSL_read failed with "), 3u) << log.Text();
  EXPECT_TRUE(log.Contains("]ReadPacket: SSL_read failed with 6\r\n")) << log.Text();
}

// A message paired with the reason name GetResponseReason must extract from it.
struct ReasonCase {
  std::string message;
  std::string reason;
};

// The reason is the text after the second blank of the status line, up to its "\r\n". It is empty
// when there is no blank after the code, no line end, or no text at all. A 300-character name
// comes out cut to 255 characters and terminated.
TEST(ReplyName, IsTheStatusLineFromItsSecondBlank) {
  const ReasonCase cases[] = {
      {"HTTP/1.1 200 SSLVPN_IP_SERVER_KEEP_ALIVE\r\n\r\n", "SSLVPN_IP_SERVER_KEEP_ALIVE"},
      {"HTTP/1.1 200 0\r\nContent-Length: 0\r\n\r\n", "0"},
      {"HTTP/1.1 200 two words\r\n\r\n", "two words"},
      {"HTTP/1.1 200\r\n\r\n", ""},
      {"HTTP/1.1 200 no line end", ""},
      {"", ""},
      {"HTTP/1.1 200 " + std::string(300, 'N') + "\r\n\r\n", std::string(255, 'N')},
  };
  for (const ReasonCase& c : cases) {
    // Sixteen guard bytes of 0x5A after the reason buffer reveal any write beyond
    // kReasonBufferSize.
    char reason[kReasonBufferSize + 16];
    std::memset(reason, 0, sizeof reason);
    std::memset(reason + kReasonBufferSize, 0x5A, 16);
    GetResponseReason(c.message.c_str(), reason);
    EXPECT_EQ(std::string(reason), c.reason) << c.message.substr(0, 40);
    for (size_t i = kReasonBufferSize; i < sizeof reason; ++i)
      ASSERT_EQ(reason[i], 0x5A) << "written past the reason buffer";
  }
}

}  // namespace
