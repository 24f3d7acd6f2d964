#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/event_folder.h"
#include "platform/lock_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Anyone may set an event: its socket is open to every local user.
constexpr mode_t kEventSocketMode = 0666;
// Two makers of events take turns: one of them may be replacing a socket that a killed
// holder left behind. The lock is only ever held for a few calls.
constexpr const char* kMakerLockName = ".lock";

// The socket file's name of an event. CORVANE_EVENT_NAMESPACE, when set, goes in front
// of every name, so that test runs and a client the user runs never see each other's
// events.
std::string LeafOf(std::string_view name) {
  std::string leaf;
  if (const char* ns = std::getenv("CORVANE_EVENT_NAMESPACE"); ns && *ns) leaf = std::string(ns) + ".";
  leaf += name;
  for (char& c : leaf)
    if (c == '/' || c == '\\') c = '.';
  return leaf == "." || leaf == ".." ? std::string() : leaf;
}

// The socket address of leaf inside the opened folder. The kernel's own /proc names the
// folder by its descriptor, which also keeps the address short whatever the folder.
bool AddressIn(int folderFd, const std::string& leaf, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", folderFd, leaf.c_str());
  if (leaf.empty() || n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) return false;
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
  return true;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A socket connected to the event, or -1.
int ConnectTo(const sockaddr_un& addr, socklen_t len) {
  int fd = NewSocket();
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

enum class AtName { kHeld, kLeftOver, kUnknown };

// What is at an event's name that a bind found taken: an event someone holds, or
// something left over (a socket its killed holder left, or anything that is not a
// trusted event socket), which may be replaced.
AtName WhatIsAt(int folderFd, const std::string& leaf, const sockaddr_un& addr, socklen_t len) {
  struct stat st;
  if (::fstatat(folderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return AtName::kUnknown;
  if (!S_ISSOCK(st.st_mode) || !TrustedOwner(st.st_uid)) return AtName::kLeftOver;
  const int probe = ConnectTo(addr, len);
  if (probe >= 0) {
    ::close(probe);
    return AtName::kHeld;
  }
  return errno == ECONNREFUSED ? AtName::kLeftOver : AtName::kUnknown;
}

bool RemoveAt(int folderFd, const std::string& leaf) {
  if (::unlinkat(folderFd, leaf.c_str(), 0) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && ::unlinkat(folderFd, leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0) return r > 0 && (p.revents & POLLIN);
    if (errno != EINTR) return false;
  }
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The stop-signal handler's own sockets, connected to the held events before the
// handler can run (a handler may only make async-signal-safe calls): the one set first,
// then the one the signals stand for.
std::atomic<int> stopSignalSockets[2] = {-1, -1};
// Handlers between taking the descriptor and being done with it: the descriptor is
// closed only when none is (the handler may run on any thread, also while the exit
// gives the signals back).
std::atomic<int> stopSignalHandlers{0};

void OnStopSignal(int) {
  const int savedErrno = errno;
  stopSignalHandlers.fetch_add(1);
  const char one = 1;
  for (std::atomic<int>& socket : stopSignalSockets) {
    const int fd = socket.load();
    // A full queue means the event is set already.
    if (fd >= 0) (void)::send(fd, &one, 1, MSG_DONTWAIT);
  }
  stopSignalHandlers.fetch_sub(1);
  errno = savedErrno;
}

}  // namespace

NamedEvent::NamedEvent(int fd, std::string leaf, bool owner) : fd_(fd), leaf_(std::move(leaf)), owner_(owner) {}

NamedEvent::~NamedEvent() {
  if (folderFd_ >= 0) {
    // Removed while still bound, so that a maker that finds the name taken meanwhile
    // sees a holder, never a left-over; and only while it is still this socket.
    struct stat st;
    if (::fstatat(folderFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == socketInode_)
      ::unlinkat(folderFd_, leaf_.c_str(), 0);
    ::close(folderFd_);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, bool* alreadyExists) {
  if (alreadyExists) *alreadyExists = false;
  const std::string leaf = LeafOf(name);
  UniqueFd folder = OpenEventFolder(true);
  sockaddr_un addr;
  socklen_t len;
  if (!folder.valid() || !AddressIn(folder.get(), leaf, addr, len)) return nullptr;
  LockFile lock;
  if (!lock.Take(folder.get(), kMakerLockName, kLockWaitMs)) return nullptr;
  UniqueFd fd(NewSocket());
  if (!fd.valid()) return nullptr;
  // A second round after a left-over was removed.
  for (int round = 0; round < 2; ++round) {
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      struct stat st;
      if (::fchmodat(folder.get(), leaf.c_str(), kEventSocketMode, 0) != 0 ||
          ::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::unlinkat(folder.get(), leaf.c_str(), 0);
        return nullptr;
      }
      std::unique_ptr<NamedEvent> event(new NamedEvent(fd.release(), leaf, true));
      event->folderFd_ = folder.release();
      event->socketInode_ = st.st_ino;
      return event;
    }
    if (errno != EADDRINUSE) return nullptr;
    switch (WhatIsAt(folder.get(), leaf, addr, len)) {
      case AtName::kHeld:
        // Held by another process: hand back an opened, not owned, event.
        if (alreadyExists) *alreadyExists = true;
        return Open(name);
      case AtName::kLeftOver:
        if (!RemoveAt(folder.get(), leaf)) return nullptr;
        break;
      case AtName::kUnknown:
        return nullptr;
    }
  }
  return nullptr;
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name) {
  const std::string leaf = LeafOf(name);
  UniqueFd folder = OpenEventFolder(false);
  sockaddr_un addr;
  socklen_t len;
  if (!folder.valid() || !AddressIn(folder.get(), leaf, addr, len)) return nullptr;
  struct stat st;
  if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      !TrustedOwner(st.st_uid))
    return nullptr;
  const int fd = ConnectTo(addr, len);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, leaf, false));
}

bool NamedEvent::Set() {
  if (fd_ < 0) return false;
  const char one = 1;
  // The holder keeps every datagram unread, so the event stays set. When it is set
  // already its queue may be full; that is no failure.
  if (owner_) {
    if (IsSet()) return true;
    sockaddr_un addr;
    socklen_t len;
    if (!AddressIn(folderFd_, leaf_, addr, len)) return false;
    return ::sendto(fd_, &one, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) == 1;
  }
  ssize_t n = ::send(fd_, &one, 1, MSG_DONTWAIT);
  return n == 1 || (n < 0 && errno == EAGAIN);
}

bool NamedEvent::IsSet() const { return owner_ && fd_ >= 0 && Readable(fd_, 0); }

bool NamedEvent::Reset() {
  if (!owner_ || fd_ < 0) return false;
  char byte;
  while (::recv(fd_, &byte, sizeof byte, MSG_DONTWAIT) >= 0 || errno == EINTR) {}
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (!owner_ || fd_ < 0) return false;
  return Readable(fd_, timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs));
}

bool NamedEvent::RouteStopSignals(const NamedEvent* first) const {
  if (!owner_ || fd_ < 0 || (first && (!first->owner_ || first->fd_ < 0))) return false;
  UnrouteStopSignals();
  const NamedEvent* targets[2] = {first, this};
  for (int i = 0; i < 2; ++i) {
    if (!targets[i]) continue;
    sockaddr_un addr;
    socklen_t len;
    const int fd = AddressIn(targets[i]->folderFd_, targets[i]->leaf_, addr, len) ? ConnectTo(addr, len) : -1;
    if (fd < 0) {
      UnrouteStopSignals();
      return false;
    }
    stopSignalSockets[i].store(fd);
  }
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
  const int fds[2] = {stopSignalSockets[0].exchange(-1), stopSignalSockets[1].exchange(-1)};
  if (fds[0] < 0 && fds[1] < 0) return;
  // A handler that took a descriptor before it went sends its byte first: the number
  // is never closed under it (nor handed out again by the system meanwhile). A handler
  // that comes later finds no descriptor. A handler does nothing that waits.
  while (stopSignalHandlers.load() != 0) std::this_thread::yield();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
