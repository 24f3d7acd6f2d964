#include "client/tunnel/control_channel.h"

#include "client/tunnel/control_senders.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/socket_wait.h"

uint32_t controlStallLimitMs = kControlStallLimitMs;

namespace {

// What the channel keeps beside the public record.
struct ChannelRecord : ControlChannel {
  // The close_notify was tried (it is never tried twice), and whether it went out.
  bool shutdownTried = false;
  bool shutdownSent = false;
  // A TLS call failed for good (SSL_ERROR_SYSCALL or SSL_ERROR_SSL): the connection
  // takes no close_notify any more.
  bool failed = false;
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
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) channel->failed = true;
  return false;
}

bool WaitFor(SSL* ssl, int tlsError, platform::Waitable* abort) {
  return WaitSocket(SSL_get_fd(ssl), tlsError, abort);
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
  channel->failed = true;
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
  short events = tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return platform::WaitSocketReady(fd, events, controlStallLimitMs, abort) == platform::SOCKET_READY;
}

int ConnectWithLimit(int fd, const sockaddr* address, unsigned addressLength, platform::Waitable* abort) {
  return platform::ConnectWithin(fd, address, static_cast<socklen_t>(addressLength), controlStallLimitMs,
                                 abort);
}

int ChannelHandshake(SSL* ssl, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  std::lock_guard<std::mutex> guard(channel->lock);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) {
      *sslError = SSL_ERROR_NONE;
      return 1;
    }
    int error = SSL_get_error(ssl, r);
    *sslError = error;
    if (!Retryable(channel, error)) return r;
    if (!WaitFor(ssl, error, channel->abort)) return 0;
  }
}

int ChannelWrite(SSL* ssl, const void* data, int length, int* sslError, platform::Waitable* abort) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr || length <= 0) return 0;
  std::unique_lock<std::mutex> guard(channel->lock);
  if (abort == nullptr) abort = channel->abort;
  for (;;) {
    ERR_clear_error();
    int n = SSL_write(ssl, data, length);
    if (n > 0) {
      *sslError = SSL_ERROR_NONE;
      return n;
    }
    int error = SSL_get_error(ssl, n);
    *sslError = error;
    if (!Retryable(channel, error)) return n;
    // A socket that is full: the write has to be repeated with the same arguments.
    // Keep the lock, the reader must not slip in between.
    if (!WaitFor(ssl, error, abort)) return n;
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
      // Wait outside the lock unless the TLS layer already holds bytes (read ahead of
      // the record being taken, or plaintext of it).
      if (waitFor == SSL_ERROR_NONE || SSL_has_pending(ssl)) {
        ERR_clear_error();
        int n = SSL_read(ssl, data, maxLength);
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
    if (!WaitFor(ssl, waitFor, channel->abort)) return 0;
    waitFor = SSL_ERROR_NONE;
  }
}

int ChannelShutdown(SSL* ssl) {
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  std::lock_guard<std::mutex> guard(channel->lock);
  if (channel->shutdownTried) return channel->shutdownSent ? 1 : 0;
  channel->shutdownTried = true;
  // A connection that failed for good takes no more records, and one whose handshake
  // never ended has nothing to close.
  if (channel->failed || !SSL_is_init_finished(ssl)) return 0;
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
  std::lock_guard<std::mutex> guard(channel->lock);
  return channel->carry.length > 0 || SSL_has_pending(ssl);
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

int ChannelFlush(SSL* ssl, int* sslError, platform::Waitable* abort) {
  *sslError = SSL_ERROR_SSL;
  ChannelRecord* channel = RecordOf(ssl);
  if (channel == nullptr) return 0;
  std::lock_guard<std::mutex> guard(channel->lock);
  if (abort == nullptr) abort = channel->abort;
  BIO* buffer = GatherBuffer(ssl);
  for (;;) {
    int r = buffer != nullptr ? FlushGathered(channel, buffer) : 1;
    if (r == 1) {
      *sslError = SSL_ERROR_NONE;
      return 1;
    }
    if (r < 0) {
      *sslError = SSL_ERROR_SYSCALL;
      return -1;
    }
    *sslError = SSL_ERROR_WANT_WRITE;
    if (!WaitFor(ssl, SSL_ERROR_WANT_WRITE, abort)) return 0;
  }
}
