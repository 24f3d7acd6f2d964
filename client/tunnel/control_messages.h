#pragma once
// The HTTP-like messages of the control connection: the request texts, the reading of
// one reply (`ReadPacket`), the reply name (`GetResponseReason`) and the set-up
// request-and-reply (`Request_alloaction`).
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/tunnel/control_channel.h"

// Reply buffers the callers hand to ReadPacket.
constexpr int32_t kControlReplyBufferSize = 67688;
constexpr int32_t kResourceReplyBufferSize = 1048576;
// The reply name is copied into a buffer of this size, terminator included.
constexpr size_t kReasonBufferSize = 256;
// The body length is a decimal of at most this many digits.
constexpr int kContentLengthDigits = 7;

constexpr const char kKeepAlivePath[] = "/virtualRequest/SSLVPN_KEEP_ALIVE";

// The body length a message's header announces: its "length:" field holds 1 to 7
// decimal digits (blanks around them allowed). -1 when the field is missing or holds
// anything else: a sign, other characters or too many digits are never a length.
int32_t ContentLengthOf(std::string_view header);

// Where the parts of a message read by ReadPacket lie in the caller's buffer.
struct PacketParts {
  char* message;
  int32_t headerLength;
  char* body;
  int32_t contentLength;
};

// The request texts, filled from `host`, `port` and `sessionId` of ClientSettings.
// They are as long as the host name makes them; no fixed buffer cuts them.
std::string FormatPlainRequest(std::string_view action);
std::string FormatBodyRequest(std::string_view action, std::string_view body);
std::string FormatKeepAliveRequest(std::string_view body);
std::string FormatExitRequest();
// The header of a TCP data message (its binary body follows it on the wire) into out.
// Returns its length, or -1 when it does not fit outSize.
int FormatTcpDataHeader(char* out, size_t outSize, std::string_view action, int32_t bodyLength,
                        int32_t clientType);
// The same header in two parts, for a sender that keeps the first: what stands in front
// of the length (request line, Host, Cookie and the length header's name), the same for
// every message of a connection; and the whole header from such a start into out (its
// length, or -1 when it does not fit outSize).
std::string TcpDataHeaderStart(std::string_view action);
int FormatTcpDataHeaderAfter(char* out, size_t outSize, std::string_view start, int32_t bodyLength,
                             int32_t clientType);

// Writes one whole control message and counts it in txBytes/txMessages. 1 written,
// 0 failed (the TLS error code in *sslError; nothing counted). abort (may be null) ends
// a wait for room in the socket early.
int32_t SendControlMessage(SSL* ssl, std::string_view text, int* sslError,
                           platform::Waitable* abort = nullptr);

// 0 when the plain request for `action` was written and one reply read into
// replyBuffer, -1 otherwise.
int32_t Request_alloaction(SSL* ssl, char* replyBuffer, int32_t replyBufferSize,
                           const char* action);

// Reads one whole message into buffer: 1 done, 0 failed. A message must leave one
// byte of the buffer free: it is followed by a zero byte, so the reply texts can be
// searched as C strings. Bytes that follow the message in the same read are kept for
// the connection's next ReadPacket.
int32_t ReadPacket(SSL* ssl, char* buffer, int32_t bufferSize, int32_t* total,
                   PacketParts* parts);

// Copies the reply name of the message's status line (from after its second blank to
// the line's end) into reason, a cleared buffer of kReasonBufferSize bytes; a longer
// name is cut. A status line without two blanks or without its end gives no name.
void GetResponseReason(const char* message, char* reason);

// The reading side over any byte stream, so that it can be driven without TLS.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to maxLength bytes into data; the count, or 0 / negative with *error set.
  virtual int Read(char* data, int maxLength, int* error) = 0;
};
int32_t ReadPacketFrom(ByteSource& source, PacketCarry& carry, char* buffer, int32_t bufferSize,
                       int32_t* total, PacketParts* parts);
