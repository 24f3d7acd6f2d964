/*
 * Builds the control requests from the host, port and session id in ClientSettings, and reads
 * replies one at a time off the connection. Requests with a body share one shape (ControlForm);
 * TCP data headers go into a caller's buffer instead, and may be made in two steps from a kept
 * start. ReadPacketFrom pulls bytes from a ByteSource behind a PacketCarry. It takes the leftovers
 * of the previous read first, collects the header up to its blank line, reads the announced body,
 * and keeps any surplus for the next call. ReadPacket binds it to the channel's carry, and
 * afterwards publishes the carry's length so other threads can ask whether a read would return at
 * once.
 */
#include "client/tunnel/control_messages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kLengthKey = "length:";

// Stops at the first zero byte or at size, whichever comes first, so a field that fills its whole
// array with no terminator is still bounded.
std::string_view Field(const char* text, size_t size) {
  return std::string_view(text, ::strnlen(text, size));
}

std::string_view Host() { return Field(ClientSettings.host, sizeof ClientSettings.host); }
std::string_view SessionId() {
  return Field(ClientSettings.sessionId, sizeof ClientSettings.sessionId);
}
std::string Port() { return std::to_string(static_cast<unsigned>(ClientSettings.port)); }

// "Host: h:p\r\n"
void AppendHost(std::string& out) {
  out.append("Host: ").append(Host()).append(":").append(Port()).append(kLineEnd);
}
void AppendLength(std::string& out, size_t length) {
  out.append("Content-length: ").append(std::to_string(length)).append(kLineEnd);
}
void AppendCookie(std::string& out) {
  out.append("Cookie: Quorix_SSLID=").append(SessionId()).append(kLineEnd);
}

// The layout is the request line, Host, Content-length (0 for an empty body), Cookie, a blank
// line, then the body; the reserve is only an estimate, and the string grows past it when needed.
std::string ControlForm(std::string_view method, std::string_view target, std::string_view body) {
  std::string out;
  out.reserve(160 + Host().size() + target.size() + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  AppendHost(out);
  AppendLength(out, body.size());
  AppendCookie(out);
  out.append(kLineEnd).append(body);
  return out;
}

std::string SslvpnPath(std::string_view action) {
  std::string path = "/sslvpn/";
  path.append(action);
  return path;
}

// Returns the first match, scanning each position in turn; an empty key matches at 0.
size_t FindIgnoreCase(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return std::string_view::npos;
  for (size_t i = 0; i + key.size() <= text.size(); ++i)
    if (platform::EqualsIgnoreCase(text.substr(i, key.size()), key)) return i;
  return std::string_view::npos;
}

class SslSource : public ByteSource {
 public:
  explicit SslSource(SSL* ssl) : ssl_(ssl) {}
  int Read(char* data, int maxLength, int* error) override {
    return ChannelRead(ssl_, data, maxLength, error);
  }

 private:
  SSL* ssl_;
};

}  // namespace

// The key is found anywhere in the header, so "Content-Length:" matches through its tail. For
// example, "Content-Length:  42 \r\n" leaves " 42 ", is trimmed to "42" and gives 42. With at most
// 7 digits the value stays below 10,000,000, far from int32 overflow.
int32_t ContentLengthOf(std::string_view header) {
  size_t at = FindIgnoreCase(header, kLengthKey);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = header.substr(at + kLengthKey.size());
  rest = rest.substr(0, rest.find(kLineEnd));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > static_cast<size_t>(kContentLengthDigits)) return -1;
  int32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string FormatPlainRequest(std::string_view action) {
  return ControlForm("GET", SslvpnPath(action), {});
}

std::string FormatBodyRequest(std::string_view action, std::string_view body) {
  return ControlForm("GET", SslvpnPath(action), body);
}

std::string FormatKeepAliveRequest(std::string_view body) {
  return ControlForm("POST", kKeepAlivePath, body);
}

std::string FormatExitRequest() {
  std::string out = "GET /sslvpn/SSLVPN_IP_EXIT HTTP/1.1\r\n";
  AppendHost(out);
  AppendCookie(out);
  out.append(kLineEnd);
  return out;
}

std::string TcpDataHeaderStart(std::string_view action) {
  std::string out = SslvpnPath(action);
  out.insert(0, "GET ");
  out.append(" HTTP/1.1\r\n");
  AppendHost(out);
  AppendCookie(out);
  out.append("Content-length: ");
  return out;
}

// Each piece is checked for room before it is written; to_chars reports an error instead of
// writing past end. For a bodyLength of 1400 and a clientType of 2, the header ends with
// "Content-length: 1400\r\nClient-Type: 2\r\n\r\n". The returned length leaves out the terminator.
int FormatTcpDataHeaderAfter(char* out, size_t outSize, std::string_view start, int32_t bodyLength,
                             int32_t clientType) {
  char* at = out;
  char* const end = out + outSize;
  auto put = [&](std::string_view text) {
    if (static_cast<size_t>(end - at) < text.size()) return false;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    return true;
  };
  auto number = [&](int32_t value) {
    std::to_chars_result r = std::to_chars(at, end, value);
    if (r.ec != std::errc()) return false;
    at = r.ptr;
    return true;
  };
  // Room for a terminator after the header, as a formatted text has.
  if (!put(start) || !number(bodyLength) || !put("\r\nClient-Type: ") || !number(clientType) ||
      !put("\r\n\r\n") || at == end)
    return -1;
  *at = '\0';
  return static_cast<int>(at - out);
}

int FormatTcpDataHeader(char* out, size_t outSize, std::string_view action, int32_t bodyLength,
                        int32_t clientType) {
  return FormatTcpDataHeaderAfter(out, outSize, TcpDataHeaderStart(action), bodyLength, clientType);
}

// The size is checked before the cast to int, so an oversized text is refused rather than
// truncated. The counters move only after a successful write.
int32_t SendControlMessage(SSL* ssl, std::string_view text, int* sslError, platform::Waitable* abort) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    *sslError = SSL_ERROR_SSL;
    return 0;
  }
  int n = ChannelWrite(ssl, text.data(), static_cast<int>(text.size()), sslError, abort);
  if (n <= 0) return 0;
  TunnelInfo.txBytes += text.size();
  TunnelInfo.txMessages += 1;
  return 1;
}

// A null action gives the bare "/sslvpn/" target. The reply is counted only once it has been read
// whole.
int32_t Request_alloaction(SSL* ssl, char* replyBuffer, int32_t replyBufferSize,
                           const char* action) {
  std::string request = FormatPlainRequest(action != nullptr ? action : "");
  int error = 0;
  if (SendControlMessage(ssl, request, &error) == 0) {
    LogError("Request_alloaction: SSL_write failed with %d", error);
    return -1;
  }
  int32_t total = 0;
  if (ReadPacket(ssl, replyBuffer, replyBufferSize, &total, nullptr) == 0) {
    LogError("Request_alloaction: read failed");
    return -1;
  }
  TunnelInfo.rxBytes += static_cast<uint64_t>(total);
  TunnelInfo.rxMessages += 1;
  return 0;
}

// The stored length is refreshed after every read, whether it succeeded or failed, so
// ChannelHasBufferedData sees the carry as the read left it.
int32_t ReadPacket(SSL* ssl, char* buffer, int32_t bufferSize, int32_t* total,
                   PacketParts* parts) {
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) {
    LogError("ReadPacket: SSL_read failed with %d", SSL_ERROR_SSL);
    return 0;
  }
  SslSource source(ssl);
  int32_t read = ReadPacketFrom(source, channel->carry, buffer, bufferSize, total, parts);
  channel->carried.store(channel->carry.length, std::memory_order_relaxed);
  return read;
}

int32_t ReadPacketFrom(ByteSource& source, PacketCarry& carry, char* buffer, int32_t bufferSize,
                       int32_t* total, PacketParts* parts) {
  // Anything smaller cannot hold one message byte plus the terminator.
  if (buffer == nullptr || bufferSize < 2) return 0;
  // One byte stays free for the terminator that follows the message.
  const int32_t limit = bufferSize - 1;
  const int32_t headerWindow = std::min<int32_t>(kHeaderReadLimit, limit);

  // Bytes left over from the previous message come first.
  int32_t held = std::min(carry.length, headerWindow);
  std::memcpy(buffer, carry.bytes, static_cast<size_t>(held));
  std::memmove(carry.bytes, carry.bytes + held, static_cast<size_t>(carry.length - held));
  carry.length -= held;

  auto fail = [&carry]() {
    // The stream is out of step after a failed read: nothing of it is worth keeping.
    carry.length = 0;
    return 0;
  };

  // Collect the header, which may come in several pieces.
  size_t headerEnd = std::string_view::npos;
  int32_t searched = 0;
  for (;;) {
    std::string_view seen(buffer, static_cast<size_t>(held));
    // The search restarts three bytes before the previous end, so a "\r\n\r\n" split across reads
    // is still found. For example, if 100 bytes ended in "\r\n\r" and the next read brings "\n",
    // the search from 97 finds it at 97.
    size_t from = searched > 3 ? static_cast<size_t>(searched - 3) : 0;
    headerEnd = seen.find(kHeaderEnd, from);
    searched = held;
    if (headerEnd != std::string_view::npos) break;
    if (held >= headerWindow) {
      LogError("ReadPacket: failed to Parse head's tail!");
      return fail();
    }
    int error = 0;
    // A read is asked for no more than the window's free room; it may also bring body bytes, or
    // the start of the next message.
    int n = source.Read(buffer + held, headerWindow - held, &error);
    if (n <= 0) {
      LogError("ReadPacket: SSL_read failed with %d", error);
      return fail();
    }
    // The min keeps held inside the window even if the source returned more than it was asked for.
    held += std::min(n, headerWindow - held);
  }
  const int32_t headerLength = static_cast<int32_t>(headerEnd + kHeaderEnd.size());
  const int32_t contentLength =
      ContentLengthOf(std::string_view(buffer, static_cast<size_t>(headerLength)));
  if (contentLength < 0) {
    LogError("Failed to Parse content length!");
    return fail();
  }
  // The message and its terminator must both fit bufferSize. With a buffer of 67688 and a 120-byte
  // header, the body may be at most 67567 bytes.
  if (contentLength > limit - headerLength) {
    LogError("ReadPacket: message of %d bytes does not fit the buffer of %d bytes",
             headerLength + contentLength, bufferSize);
    return fail();
  }
  const int32_t messageLength = headerLength + contentLength;

  // The surplus always fits the carry. Either no source read happened, so the bytes came out of
  // the carry itself, or the carry had been emptied before the first source read.
  if (held > messageLength) {
    // The start of the next message: keep it in front of what is still carried.
    int32_t extra = held - messageLength;
    // Bytes still in the carry come later in the stream than this surplus, so they are shifted
    // behind it.
    std::memmove(carry.bytes + extra, carry.bytes, static_cast<size_t>(carry.length));
    std::memcpy(carry.bytes, buffer + messageLength, static_cast<size_t>(extra));
    carry.length += extra;
  }
  // Each read asks only for what is still missing, so no byte past the message is pulled in here.
  while (held < messageLength) {
    int error = 0;
    int n = source.Read(buffer + held, messageLength - held, &error);
    if (n <= 0) {
      LogError("ReadPacket: SSL_read failed with %d", error);
      return fail();
    }
    held += std::min(n, messageLength - held);
  }
  // messageLength is at most limit, so the terminator lands inside the buffer.
  buffer[messageLength] = '\0';

  if (total != nullptr) *total = messageLength;
  if (parts != nullptr) {
    parts->message = buffer;
    parts->headerLength = headerLength;
    parts->body = buffer + headerLength;
    parts->contentLength = contentLength;
  }
  return 1;
}

// For "HTTP/1.1 404 Not Found\r\n" the name is "Not Found": everything after the second blank,
// further blanks included.
void GetResponseReason(const char* message, char* reason) {
  if (message == nullptr || reason == nullptr) return;
  // The status line is looked at no further than a header can reach.
  std::string_view text(message, ::strnlen(message, kHeaderReadLimit));
  size_t lineEnd = text.find(kLineEnd);
  if (lineEnd == std::string_view::npos) return;
  std::string_view line = text.substr(0, lineEnd);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  std::string_view name = line.substr(second + 1);
  // The name is cut to leave room for the terminator written after it.
  size_t n = std::min(name.size(), kReasonBufferSize - 1);
  std::memcpy(reason, name.data(), n);
  reason[n] = '\0';
}
