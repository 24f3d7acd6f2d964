#include "platform/named_event.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The abstract socket address of an event name. CORVANE_EVENT_NAMESPACE, when set,
// goes in front of every name, so that test runs and a client the user runs never
// see each other's events.
bool AddressOf(std::string_view name, sockaddr_un& addr, socklen_t& len) {
  std::string full;
  if (const char* ns = std::getenv("CORVANE_EVENT_NAMESPACE"); ns && *ns) full = std::string(ns) + "/";
  full += name;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract names start with a zero byte and are not zero-terminated.
  if (full.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return true;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0) return r > 0 && (p.revents & POLLIN);
    if (errno != EINTR) return false;
  }
}

}  // namespace

NamedEvent::NamedEvent(int fd, std::string name, bool owner) : fd_(fd), name_(std::move(name)), owner_(owner) {}

NamedEvent::~NamedEvent() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, bool* alreadyExists) {
  if (alreadyExists) *alreadyExists = false;
  sockaddr_un addr;
  socklen_t len;
  if (!AddressOf(name, addr, len)) return nullptr;
  int fd = NewSocket();
  if (fd < 0) return nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0)
    return std::unique_ptr<NamedEvent>(new NamedEvent(fd, std::string(name), true));
  const int err = errno;
  ::close(fd);
  if (err != EADDRINUSE) return nullptr;
  // Held by another process: hand back an opened, not owned, event.
  if (alreadyExists) *alreadyExists = true;
  return Open(name);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name) {
  sockaddr_un addr;
  socklen_t len;
  if (!AddressOf(name, addr, len)) return nullptr;
  int fd = NewSocket();
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, std::string(name), false));
}

bool NamedEvent::Set() {
  if (fd_ < 0) return false;
  // The holder keeps every datagram unread, so the event stays set. When it is set
  // already its queue may be full; that is no failure.
  if (owner_) {
    if (IsSet()) return true;
    sockaddr_un addr;
    socklen_t len;
    if (!AddressOf(name_, addr, len)) return false;
    const char one = 1;
    return ::sendto(fd_, &one, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) == 1;
  }
  const char one = 1;
  ssize_t n = ::send(fd_, &one, 1, MSG_DONTWAIT);
  return n == 1 || (n < 0 && errno == EAGAIN);
}

bool NamedEvent::IsSet() const { return owner_ && fd_ >= 0 && Readable(fd_, 0); }

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (!owner_ || fd_ < 0) return false;
  return Readable(fd_, timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs));
}

}  // namespace platform
