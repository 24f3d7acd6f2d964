#include "client/tunnel/control_channel.h"

#include "client/tunnel/control_senders.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/thread.h"

uint32_t controlStallLimitMs = kControlStallLimitMs;

namespace {

void FreeChannel(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<ControlChannel> owned(static_cast<ControlChannel*>(ptr));
  if (owned && owned->selected != nullptr) owned->selected->Detach();
}

int ChannelIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeChannel);
  return index;
}

// Guards the making of channel records; the record itself has its own lock.
std::mutex channelTableLock;

// Waits until the socket is ready for what the TLS layer asked for. False when the
// socket is gone or the gateway stayed silent past the stall limit.
bool WaitSocket(SSL* ssl, int tlsError) {
  int fd = SSL_get_fd(ssl);
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  const uint32_t limit = controlStallLimitMs;
  const uint64_t deadline = platform::TickCount64() + limit;
  for (;;) {
    int timeout = -1;
    if (limit != 0) {
      uint64_t now = platform::TickCount64();
      if (now >= deadline) return false;
      timeout = static_cast<int>(deadline - now);
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The socket's mode belongs to its owner, who uses it blocking while a thread works on
// the connection. A TLS call that blocked in the kernel would wait past the stall limit,
// though: on half a record from the gateway, or on a gateway that stopped reading. Each
// call therefore runs on a non-blocking socket and waits in WaitSocket; the mode is put
// back when it ends. Only calls under the channel's lock change it.
class NonBlockingCall {
 public:
  explicit NonBlockingCall(SSL* ssl) : fd_(SSL_get_fd(ssl)) {
    if (fd_ < 0) return;
    flags_ = ::fcntl(fd_, F_GETFL);
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
      changed_ = ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~NonBlockingCall() {
    if (!changed_) return;
    // The caller reads errno of the TLS call after this.
    int saved = errno;
    ::fcntl(fd_, F_SETFL, flags_);
    errno = saved;
  }
  NonBlockingCall(const NonBlockingCall&) = delete;
  NonBlockingCall& operator=(const NonBlockingCall&) = delete;

 private:
  int fd_;
  int flags_ = -1;
  bool changed_ = false;
};

}  // namespace

ControlChannel* ChannelOf(SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(channelTableLock);
  auto* channel = static_cast<ControlChannel*>(SSL_get_ex_data(ssl, ChannelIndex()));
  if (channel != nullptr) return channel;
  std::unique_ptr<ControlChannel> made(new (std::nothrow) ControlChannel);
  if (!made || SSL_set_ex_data(ssl, ChannelIndex(), made.get()) != 1) return nullptr;
  return made.release();
}

int ChannelHandshake(SSL* ssl, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) return 0;
  std::lock_guard<std::mutex> guard(channel->lock);
  NonBlockingCall nonBlocking(ssl);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) {
      *sslError = SSL_ERROR_NONE;
      return 1;
    }
    int error = SSL_get_error(ssl, r);
    *sslError = error;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return r;
    if (!WaitSocket(ssl, error)) return 0;
  }
}

int ChannelWrite(SSL* ssl, const void* data, int length, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr || length <= 0) return 0;
  std::unique_lock<std::mutex> guard(channel->lock);
  NonBlockingCall nonBlocking(ssl);
  for (;;) {
    ERR_clear_error();
    int n = SSL_write(ssl, data, length);
    if (n > 0) {
      *sslError = SSL_ERROR_NONE;
      return n;
    }
    int error = SSL_get_error(ssl, n);
    *sslError = error;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return n;
    // A non-blocking socket that is full: the write has to be repeated with the same
    // arguments. Keep the lock, the reader must not slip in between.
    if (!WaitSocket(ssl, error)) return n;
  }
}

int ChannelRead(SSL* ssl, void* data, int maxLength, int* sslError) {
  *sslError = SSL_ERROR_SSL;
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr || maxLength <= 0) return 0;
  int waitFor = SSL_ERROR_WANT_READ;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(channel->lock);
      // Wait outside the lock unless the TLS layer already holds plaintext.
      if (waitFor == SSL_ERROR_NONE || SSL_pending(ssl) > 0) {
        NonBlockingCall nonBlocking(ssl);
        ERR_clear_error();
        int n = SSL_read(ssl, data, maxLength);
        if (n > 0) {
          *sslError = SSL_ERROR_NONE;
          return n;
        }
        int error = SSL_get_error(ssl, n);
        *sslError = error;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return n;
        waitFor = error;
      }
    }
    if (!WaitSocket(ssl, waitFor)) return 0;
    waitFor = SSL_ERROR_NONE;
  }
}

bool ChannelHasBufferedData(SSL* ssl) {
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) return false;
  std::lock_guard<std::mutex> guard(channel->lock);
  return channel->carry.length > 0 || SSL_pending(ssl) > 0;
}
