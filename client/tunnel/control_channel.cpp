#include "client/tunnel/control_channel.h"

#include "client/tunnel/control_senders.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <new>
#include <thread>

#include "platform/socket_wait.h"
#include "platform/thread.h"

uint32_t controlStallLimitMs = kControlStallLimitMs;

namespace {

// What the channel keeps beside the public record.
struct ChannelRecord : ControlChannel {
  // The close_notify was tried (it is never tried twice), and whether it went out.
  bool shutdownTried = false;
  bool shutdownSent = false;
  // A write that waits for room, on the thread that made it: the TLS object holds its
  // record half sent, and only the same write, repeated, may go on with it.
  std::thread::id writing;
};

void FreeChannel(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<ChannelRecord> owned(static_cast<ChannelRecord*>(ptr));
  if (!owned) return;
  std::lock_guard<std::mutex> guard(owned->lock);
  if (owned->selected != nullptr) owned->selected->Detach();
}

int ChannelIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeChannel);
  return index;
}

// Guards the making of channel records; the record itself has its own lock.
std::mutex channelTableLock;

ChannelRecord* RecordOf(SSL* ssl) { return static_cast<ChannelRecord*>(ChannelOf(ssl)); }

// The result of a TLS call that failed: whether it may be repeated after a wait.
bool Retryable(ChannelRecord* channel, int error) {
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) channel->broken = true;
  return false;
}

// A call that the connection no longer takes: it fails at once, as a connection that
// has failed for good does, and nothing reaches the TLS object.
int Refused(int* sslError) {
  *sslError = SSL_ERROR_SYSCALL;
  errno = ENOTCONN;
  return -1;
}

// Whether another thread's write waits for room with its record half sent.
bool OtherWriteWaits(const ChannelRecord* channel) {
  return channel->writing != std::thread::id() && channel->writing != std::this_thread::get_id();
}

// A write or flush waited for room in vain (the stall limit passed, or abort came):
// part of a record may be out, the rest is in the TLS object and goes nowhere now. The
// stream is out of step for the gateway from here on, so the connection takes nothing
// more, not even a close_notify: another message written from the same buffer would
// be taken for the rest of the old record.
int GaveUp(ChannelRecord* channel, platform::SocketWaitResult waited, int* sslError) {
  {
    std::lock_guard<std::mutex> guard(channel->lock);
    channel->broken = true;
    channel->writing = std::thread::id();
  }
  *sslError = SSL_ERROR_SYSCALL;
  errno = waited == platform::SOCKET_WAIT_ABORTED ? ECANCELED : waited == platform::SOCKET_WAIT_TIMEOUT ? ETIMEDOUT : EBADF;
  return -1;
}

platform::SocketWaitResult WaitForSocket(int fd, int tlsError, platform::Waitable* abort) {
  short events = tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return platform::WaitSocketReady(fd, events, controlStallLimitMs, abort);
}

// A wait of a call on the connection: one wait up to the stall limit, or, when the
// connection has a stall check, slices of it with the check asked between them.
platform::SocketWaitResult WaitOnChannel(const ChannelRecord* channel, SSL* ssl, int tlsError,
                                         platform::Waitable* abort, bool handshake = false) {
  const int fd = SSL_get_fd(ssl);
  if (channel->stalled == nullptr) return WaitForSocket(fd, tlsError, abort);
  const short events = tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  const uint32_t slice = channel->stallLookMs > 0 ? channel->stallLookMs : 1;
  const uint64_t deadline = platform::TickCount64() + controlStallLimitMs;
  for (;;) {
    uint32_t limit = slice;
    if (controlStallLimitMs != 0) {
      const uint64_t now = platform::TickCount64();
      if (now >= deadline) return platform::SOCKET_WAIT_TIMEOUT;
      if (deadline - now < limit) limit = static_cast<uint32_t>(deadline - now);
    }
    platform::SocketWaitResult waited = platform::WaitSocketReady(fd, events, limit, abort);
    if (waited != platform::SOCKET_WAIT_TIMEOUT) return waited;
    if (channel->stalled(channel->stallContext, fd, handshake)) return platform::SOCKET_WAIT_TIMEOUT;
  }
}

bool WaitFor(const ChannelRecord* channel, SSL* ssl, int tlsError, platform::Waitable* abort,
             bool handshake = false) {
  return WaitOnChannel(channel, ssl, tlsError, abort, handshake) == platform::SOCKET_READY;
}

// The write side's gathering buffer, or null when records go straight to the socket.
BIO* GatherBuffer(SSL* ssl) {
  BIO* write = SSL_get_wbio(ssl);
  return write != nullptr && write != SSL_get_rbio(ssl) ? write : nullptr;
}

// Hands gathered records to the socket as far as it takes them now: 1 all out, 0 some
// wait for room, -1 the socket failed. Under the channel's lock.
int FlushGathered(ChannelRecord* channel, BIO* buffer) {
  if (BIO_wpending(buffer) == 0) return 1;
  if (BIO_flush(buffer) == 1) return 1;
  if (BIO_should_retry(buffer)) return 0;
  channel->broken = true;
  return -1;
}

// A read or a close_notify may write records of its own: they go out with what
// gathered, without waiting for room.
void FlushGatheredNow(ChannelRecord* channel, SSL* ssl) {
  if (BIO* buffer = GatherBuffer(ssl)) FlushGathered(channel, buffer);
}

}  // namespace

ControlChannel* ChannelOf(SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  // Every packet of the data connection comes here: once made, the record is found
  // without taking the table's lock.
  if (auto* made = static_cast<ChannelRecord*>(SSL_get_ex_data(ssl, ChannelIndex()))) return made;
  std::lock_guard<std::mutex> guard(channelTableLock);
  auto* channel = static_cast<ChannelRecord*>(SSL_get_ex_data(ssl, ChannelIndex()));
  if (channel != nullptr) return channel;
  std::unique_ptr<ChannelRecord> made(new (std::nothrow) ChannelRecord);
  if (!made || SSL_set_ex_data(ssl, ChannelIndex(), made.get()) != 1) return nullptr;
  // Before the first TLS call through the channel, and for the rest of the socket's
  // life: a call that blocked in the kernel would wait past the stall limit and could
  // not be stopped, and a mode switched back and forth under a call of another
  // thread would make that call block.
  int fd = SSL_get_fd(ssl);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return made.release();
}

bool WaitSocket(int fd, int tlsError, platform::Waitable* abort) {
  return WaitForSocket(fd, tlsError, abort) == platform::SOCKET_READY;
}

int ChannelHandshake(SSL* ssl, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  for (;;) {
    int error;
    {
      std::lock_guard<std::mutex> guard(channel->lock);
      ERR_clear_error();
      int r = SSL_connect(ssl);
      if (r == 1) {
        channel->tlsPending.store(SSL_has_pending(ssl) != 0, std::memory_order_relaxed);
        *sslError = SSL_ERROR_NONE;
        return 1;
      }
      error = SSL_get_error(ssl, r);
      *sslError = error;
      if (!Retryable(channel, error)) return r;
    }
    if (!WaitFor(channel, ssl, error, channel->abort, true)) return 0;
  }
}

int ChannelWrite(SSL* ssl, const void* data, int length, int* sslError, platform::Waitable* abort) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr || length <= 0) return 0;
  if (abort == nullptr) abort = channel->abort;
  for (;;) {
    int waitFor;
    {
      std::lock_guard<std::mutex> guard(channel->lock);
      if (channel->broken || OtherWriteWaits(channel)) return Refused(sslError);
      ERR_clear_error();
      int n = SSL_write(ssl, data, length);
      if (n > 0) {
        channel->writing = std::thread::id();
        BIO* buffer = GatherBuffer(ssl);
        if (BIO* written = buffer != nullptr ? buffer : SSL_get_wbio(ssl))
          channel->recordsTaken.store(BIO_number_written(written), std::memory_order_relaxed);
        *sslError = SSL_ERROR_NONE;
        return n;
      }
      int error = SSL_get_error(ssl, n);
      *sslError = error;
      if (!Retryable(channel, error)) {
        channel->writing = std::thread::id();
        return n;
      }
      // A socket that is full: the write has to be repeated with the same arguments.
      // It waits without the lock; meanwhile every other call on the connection that
      // would touch the TLS object fails at once instead.
      channel->writing = std::this_thread::get_id();
      waitFor = error;
    }
    platform::SocketWaitResult waited = WaitOnChannel(channel, ssl, waitFor, abort);
    if (waited != platform::SOCKET_READY) return GaveUp(channel, waited, sslError);
  }
}

int ChannelRead(SSL* ssl, void* data, int maxLength, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr || maxLength <= 0) return 0;
  int waitFor = SSL_ERROR_WANT_READ;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(channel->lock);
      if (channel->broken || OtherWriteWaits(channel)) return Refused(sslError);
      // Wait outside the lock unless the TLS layer already holds bytes (read ahead of
      // the record being taken, or plaintext of it).
      if (waitFor == SSL_ERROR_NONE || SSL_has_pending(ssl)) {
        ERR_clear_error();
        int n = SSL_read(ssl, data, maxLength);
        channel->tlsPending.store(SSL_has_pending(ssl) != 0, std::memory_order_relaxed);
        FlushGatheredNow(channel, ssl);
        if (n > 0) {
          *sslError = SSL_ERROR_NONE;
          return n;
        }
        int error = SSL_get_error(ssl, n);
        *sslError = error;
        if (!Retryable(channel, error)) return n;
        waitFor = error;
      }
    }
    if (!WaitFor(channel, ssl, waitFor, channel->abort)) return 0;
    waitFor = SSL_ERROR_NONE;
  }
}

int ChannelShutdown(SSL* ssl) {
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  std::lock_guard<std::mutex> guard(channel->lock);
  if (channel->shutdownTried) return channel->shutdownSent ? 1 : 0;
  channel->shutdownTried = true;
  // A connection that failed for good takes no more records, one whose write waits for
  // room holds a record of its own half sent, and one whose handshake never ended has
  // nothing to close.
  if (channel->broken || OtherWriteWaits(channel) || !SSL_is_init_finished(ssl)) return 0;
  ERR_clear_error();
  // 0 means our close_notify is out and the gateway's has not come: that is not
  // waited for.
  channel->shutdownSent = SSL_shutdown(ssl) >= 0;
  FlushGatheredNow(channel, ssl);
  return channel->shutdownSent ? 1 : 0;
}

bool ChannelHasBufferedData(SSL* ssl) {
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) return false;
  // Never takes the lock: a thread that only asks whether to wait is never held up by
  // a call of another thread.
  return channel->carried.load(std::memory_order_relaxed) > 0 ||
         channel->tlsPending.load(std::memory_order_relaxed);
}

bool ChannelBroken(SSL* ssl) {
  ControlChannel* channel = ChannelOf(ssl);
  return channel == nullptr || channel->broken.load();
}

bool ChannelGatherWrites(SSL* ssl, int bufferBytes) {
  ChannelRecord* channel = RecordOf(ssl);
  BIO* socket = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
  if (channel == nullptr || socket == nullptr || bufferBytes <= 0) return false;
  std::lock_guard<std::mutex> guard(channel->lock);
  if (GatherBuffer(ssl) != nullptr) return true;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr || BIO_set_write_buffer_size(buffer, bufferBytes) != 1 || !BIO_up_ref(socket)) {
    BIO_free(buffer);
    return false;
  }
  // The buffer holds its own reference to the socket's BIO; the one the TLS object held
  // as its write side goes with SSL_set0_wbio.
  BIO_push(buffer, socket);
  SSL_set0_wbio(ssl, buffer);
  return true;
}

void ChannelWritten(SSL* ssl, uint64_t* taken, uint64_t* out) {
  *taken = *out = 0;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return;
  std::lock_guard<std::mutex> guard(channel->lock);
  BIO* buffer = GatherBuffer(ssl);
  BIO* written = buffer != nullptr ? buffer : SSL_get_wbio(ssl);
  if (written == nullptr) return;
  *taken = BIO_number_written(written);
  const size_t waiting = buffer != nullptr ? BIO_wpending(buffer) : 0;
  *out = *taken >= waiting ? *taken - waiting : 0;
}

uint64_t ChannelRecordsTaken(SSL* ssl) {
  ControlChannel* channel = ChannelOf(ssl);
  return channel == nullptr ? 0 : channel->recordsTaken.load(std::memory_order_relaxed);
}

int ChannelFlush(SSL* ssl, int* sslError, platform::Waitable* abort) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  if (abort == nullptr) abort = channel->abort;
  BIO* buffer = GatherBuffer(ssl);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(channel->lock);
      if (channel->broken || OtherWriteWaits(channel)) return Refused(sslError);
      int r = buffer != nullptr ? FlushGathered(channel, buffer) : 1;
      if (r == 1) {
        *sslError = SSL_ERROR_NONE;
        return 1;
      }
      if (r < 0) {
        *sslError = SSL_ERROR_SYSCALL;
        return -1;
      }
    }
    // Waits without the lock; what gathered stays in order in the buffer meanwhile.
    platform::SocketWaitResult waited = WaitOnChannel(channel, ssl, SSL_ERROR_WANT_WRITE, abort);
    if (waited != platform::SOCKET_READY) return GaveUp(channel, waited, sslError);
  }
}
