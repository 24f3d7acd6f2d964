#pragma once
// Shared use of one TLS connection by two threads. The session thread reads and
// writes the control connection while the send thread writes access logs on it, and a
// TLS object allows no write while another thread reads or writes it. Every TLS call
// on such a connection therefore goes through here, under the connection's own lock.
// A read waits for the socket without the lock, so a writer is held up only while a
// record is being taken in, never while the reader waits for the gateway.
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>

// How long a read or write on a control connection waits for the gateway once it has
// begun: a gateway that stops half way through a reply fails the read instead of holding
// the session thread (and so the stop request and the keep-alives) for ever. 0 waits
// without limit.
constexpr uint32_t kControlStallLimitMs = 60000;
extern uint32_t controlStallLimitMs;

// The longest header a reply may have; a header is collected up to this many bytes.
constexpr int kHeaderReadLimit = 512;

// Bytes read past the end of one message, kept for the next read of the connection.
struct PacketCarry {
  char bytes[kHeaderReadLimit];
  int32_t length = 0;
};

class SocketReadEvent;

struct ControlChannel {
  std::mutex lock;
  PacketCarry carry;
  // The event that follows this connection's readability, if one is selected.
  SocketReadEvent* selected = nullptr;
};

// The channel record of a TLS object, made on first use and freed with the object.
// Null only when ssl is null or memory ran out.
ControlChannel* ChannelOf(SSL* ssl);

// Runs the client's TLS handshake on the connected socket of ssl. Whatever the socket's
// mode, each step waits for the gateway no longer than the stall limit, and the mode is
// left as it was found. 1 done, else 0 / a negative value with the TLS error code in
// *sslError.
int ChannelHandshake(SSL* ssl, int* sslError);

// Writes all of data. Whatever the socket's mode, the call waits for the gateway no
// longer than the stall limit, and leaves the mode as it found it. Returns
// the byte count, or 0 / a negative value on failure with the TLS error code in
// *sslError.
int ChannelWrite(SSL* ssl, const void* data, int length, int* sslError);

// Reads up to maxLength bytes, waiting for them without holding the lock. Returns the
// count, or 0 / a negative value on failure with the TLS error code in *sslError.
int ChannelRead(SSL* ssl, void* data, int maxLength, int* sslError);

// True when a read would return at once: bytes held in the carry or in the TLS layer.
bool ChannelHasBufferedData(SSL* ssl);
