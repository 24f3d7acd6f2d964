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

}  // namespace

ControlChannel* ChannelOf(SSL* ssl) {
  if (ssl == nullptr) return nullptr;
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
      // Wait outside the lock unless the TLS layer already holds plaintext.
      if (waitFor == SSL_ERROR_NONE || SSL_pending(ssl) > 0) {
        ERR_clear_error();
        int n = SSL_read(ssl, data, maxLength);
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
  return channel->shutdownSent ? 1 : 0;
}

bool ChannelHasBufferedData(SSL* ssl) {
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) return false;
  std::lock_guard<std::mutex> guard(channel->lock);
  return channel->carry.length > 0 || SSL_pending(ssl) > 0;
}
