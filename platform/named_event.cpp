#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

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

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the stop-signal handler needs, prepared before it can run: its own descriptor
// of the held event's socket and the event's address. A handler may only make
// async-signal-safe calls.
std::atomic<int> stopSignalSocket{-1};
sockaddr_un stopSignalAddress;
socklen_t stopSignalAddressLength = 0;
// Handlers between taking the descriptor and being done with it: the descriptor is
// closed only when none is (the handler may run on any thread, also while the exit
// gives the signals back).
std::atomic<int> stopSignalHandlers{0};

void OnStopSignal(int) {
  const int savedErrno = errno;
  stopSignalHandlers.fetch_add(1);
  const int fd = stopSignalSocket.load();
  const char one = 1;
  // A full queue means the event is set already.
  if (fd >= 0)
    (void)::sendto(fd, &one, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&stopSignalAddress),
                   stopSignalAddressLength);
  stopSignalHandlers.fetch_sub(1);
  errno = savedErrno;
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

bool NamedEvent::RouteStopSignals() const {
  if (!owner_ || fd_ < 0) return false;
  UnrouteStopSignals();
  sockaddr_un addr;
  socklen_t len;
  if (!AddressOf(name_, addr, len)) return false;
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  stopSignalAddress = addr;
  stopSignalAddressLength = len;
  stopSignalSocket.store(fd);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  for (int sig : kStopSignals) ok &= ::sigaction(sig, &sa, nullptr) == 0;
  if (!ok) UnrouteStopSignals();
  return ok;
}

void NamedEvent::UnrouteStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  const int fd = stopSignalSocket.exchange(-1);
  if (fd < 0) return;
  // A handler that took the descriptor before it went sends its byte first: the number
  // is never closed under it (nor handed out again by the system meanwhile). A handler
  // that comes later finds no descriptor. A handler does nothing that waits.
  while (stopSignalHandlers.load() != 0) std::this_thread::yield();
  ::close(fd);
}

}  // namespace platform
