#pragma once
// The TLS connections to the gateway. Each is worked on by one thread (the control
// connection by the session thread, a data connection by the send thread); others
// only select its read event, free it, or ask whether it has something to read. Every
// TLS call on such a connection goes through here, under the connection's own lock,
// and no call waits for the gateway while it holds the lock: a thread that asks about
// the connection is never held up by the calls made on it.
//
// A write that waits for room holds its record half sent in the TLS object: only the
// same write, repeated, may go on with it. When it gives up (the stall limit, or its
// abort object), the connection is broken for good: every later call on it fails at
// once and nothing reaches the gateway on it any more, so the gateway never takes
// another message for the rest of the old record. A data connection is then made
// again; the control connection ends its session.
//
// The socket of a connection used here is non-blocking for its whole life (the
// channel makes it so when it first sees it, and nothing switches it back): no TLS
// call ever waits in the kernel. Every wait for the gateway is a poll with the stall
// limit that also ends when the call's abort object is signalled.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/net/tls_handles.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

// One TLS connection to the gateway: the socket, the context and the TLS object,
// freed in the reverse order (the object never outlives its socket).
struct GatewayTlsConnection {
  platform::UniqueFd socket;
  std::unique_ptr<SSL_CTX, SslCtxFree> context;
  std::unique_ptr<SSL, SslFree> ssl;
};

// How long a connect, read or write on a connection to the gateway waits for it once
// it has begun: a gateway that stops half way through a reply fails the read instead of
// holding the session thread (and so the stop request and the keep-alives) for ever.
// 0 waits without limit.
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
  // Used by the reading thread only.
  PacketCarry carry;
  // What a read would find at once, kept for the question whether to wait (which any
  // thread may ask without the lock): the carry's length, and whether the TLS layer
  // holds bytes.
  std::atomic<int32_t> carried{0};
  std::atomic<bool> tlsPending{false};
  // The connection takes no more calls: a TLS call failed for good, or a write gave up
  // with its record half sent.
  std::atomic<bool> broken{false};
  // What the writes have handed to the connection so far, in bytes of TLS records:
  // kept by each write under the lock, read without it.
  std::atomic<uint64_t> recordsTaken{0};
  // The event that follows this connection's readability, if one is selected.
  // Changed under the lock.
  SocketReadEvent* selected = nullptr;
  // Ends every wait of a call on this connection that names no abort object of its
  // own (the send thread's exit event, for a data connection). Set before the
  // connection is shared.
  platform::Waitable* abort = nullptr;
  // When set, every wait for the gateway on this connection is made in slices of
  // stallLookMs, and between them `stalled` is asked (with the socket, and whether the
  // handshake waits): true ends the wait as the stall limit would. The data connection
  // learns this way, within seconds, that its path drops full-size segments. Set before
  // the handshake.
  bool (*stalled)(void* context, int fd, bool handshake) = nullptr;
  void* stallContext = nullptr;
  uint32_t stallLookMs = 0;
};

// The channel record of a TLS object, made on first use (which makes the object's
// socket non-blocking for good) and freed with the object. Null only when ssl is null
// or memory ran out. The first use comes before the connection is shared (its
// handshake): later calls find the record without any lock.
ControlChannel* ChannelOf(SSL* ssl);

// Waits until the socket is ready for what the TLS layer asked for (SSL_ERROR_WANT_READ
// or SSL_ERROR_WANT_WRITE). False when the socket is gone, the gateway stayed silent
// past the stall limit, or abort (may be null) was signalled.
bool WaitSocket(int fd, int tlsError, platform::Waitable* abort);

// Runs the client's TLS handshake on the connected socket of ssl; each step waits for
// the gateway no longer than the stall limit. 1 done, else 0 / a negative value with
// the TLS error code in *sslError.
int ChannelHandshake(SSL* ssl, int* sslError);

// Writes all of data, waiting for the gateway no longer than the stall limit and not
// past abort (null: the channel's own). Returns the byte count, or 0 / a negative value
// on failure with the TLS error code in *sslError. A write that gave up, and every call
// on a broken connection, fail with SSL_ERROR_SYSCALL and errno ETIMEDOUT (the limit),
// ECANCELED (abort) or ENOTCONN (broken before).
int ChannelWrite(SSL* ssl, const void* data, int length, int* sslError,
                 platform::Waitable* abort = nullptr);

// Reads up to maxLength bytes, waiting for them without holding the lock. Returns the
// count, or 0 / a negative value on failure with the TLS error code in *sslError.
int ChannelRead(SSL* ssl, void* data, int maxLength, int* sslError);

// Lets the TLS records that writes produce gather in a buffer of bufferBytes in front
// of the socket, to go out together on ChannelFlush: a sender of many small messages
// makes one system call for a batch of them instead of one per message. The records
// are the same ones; only their grouping into the socket's writes changes. Made once,
// after the handshake, before the connection is shared. false when it cannot be made.
bool ChannelGatherWrites(SSL* ssl, int bufferBytes);
// Sends what gathered, waiting for room in the socket no longer than the stall limit
// and not past abort (null: the channel's own). 1 when all of it is out (or nothing
// gathered), else 0 / a negative value with the TLS error code in *sslError.
int ChannelFlush(SSL* ssl, int* sslError, platform::Waitable* abort = nullptr);

// What the writes have handed to the connection so far, in bytes of TLS records
// (*taken), and how much of that has gone on to the socket (*out): the rest waits in
// the gathering buffer. Both only grow while the connection lives, so a message whose
// records end at `taken` after its write has gone out once `out` reaches that mark.
void ChannelWritten(SSL* ssl, uint64_t* taken, uint64_t* out);
// The same `taken` mark alone, as the last write left it: never takes the lock, so a
// writer may note where each of its messages ends.
uint64_t ChannelRecordsTaken(SSL* ssl);

// Sends the client's close_notify, once in the connection's life, under its lock:
// one attempt that never waits, neither for room in the socket nor for the gateway's
// own close_notify. 1 when it went out (now or earlier), 0 otherwise.
int ChannelShutdown(SSL* ssl);

// True when a read would return at once: bytes held in the carry or in the TLS layer.
// Never waits for the connection's lock.
bool ChannelHasBufferedData(SSL* ssl);

// True when the connection takes no more calls (see above), or is no channel at all.
bool ChannelBroken(SSL* ssl);
