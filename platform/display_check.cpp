#include "platform/display_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

#include "platform/desktop_user.h"
#include "platform/terminal_line.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr int kFirstXPort = 6000;
constexpr int kMostDisplayNumber = 65535 - kFirstXPort;
// The largest result a piece of work done as the desktop user hands back.
constexpr int kMostWorkCode = 254;

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// path as a socket address; abstract: in the abstract namespace (a zero byte first).
bool MakeAddress(const std::string& path, bool abstract, UnixAddress* out) {
  const size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset + (abstract ? 0 : 1) > sizeof out->addr.sun_path) return false;
  out->addr = {};
  out->addr.sun_family = AF_UNIX;
  std::memcpy(out->addr.sun_path + offset, path.data(), path.size());
  out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return true;
}

// 0 when something listens at the address, else the error number. Never waits: a
// listener whose queue is full (EAGAIN) is there all the same. Allocates nothing, so a
// child of a fork may call it.
int ConnectUnix(const UnixAddress& a) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length);
  const int error = r == 0 || errno == EAGAIN ? 0 : errno;
  ::close(fd);
  return error;
}

// What ask (0 or an error number) found, asked by a child as the desktop user and
// bounded by kDisplayAnswerMs as a whole; ETIMEDOUT when the child gave no answer in
// time.
int AskedAsDesktopUser(const std::function<int()>& ask) {
  // The child's result is its error number (they all fit a process's exit code).
  const UserWorkResult r = DoAsDesktopUser([&ask](UserReply&) { return std::min(ask(), kMostWorkCode); },
                                           kDisplayAnswerMs);
  return r.code >= 0 ? r.code : ETIMEDOUT;
}

// A socket at a path another user may have put there (a folder open to all, another
// user's runtime folder): the result as ConnectUnix's, asked as the desktop user.
int ConnectUnixAsDesktopUser(const UnixAddress& a) {
  return AskedAsDesktopUser([&a] { return ConnectUnix(a); });
}

// 0 when host answers a TCP connect to port within kDisplayAnswerMs, else the error
// number (ETIMEDOUT when none came in time). The name's lookup is not bounded here: its
// name servers may keep it for many times the check's bound.
int ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
  const uint64_t deadline = TickCount64() + kDisplayAnswerMs;
  int error = ETIMEDOUT;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      error = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      error = 0;
      break;
    }
    if (errno != EINPROGRESS) {
      error = errno;
      continue;
    }
    const uint64_t now = TickCount64();
    if (now >= deadline) break;
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, static_cast<int>(deadline - now))) < 0 && errno == EINTR) {}
    if (r <= 0) {
      error = ETIMEDOUT;
      break;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
      error = 0;
      break;
    }
    error = soError;
  }
  ::freeaddrinfo(found);
  return error;
}

bool Answered(int error, std::string* reason) {
  if (error == 0) return true;
  if (reason) *reason = ErrorText(error);
  return false;
}

bool Refuse(const char* why, std::string* reason) {
  if (reason) *reason = why;
  return false;
}

}  // namespace

bool XDisplayAnswers(const std::string& display, const std::string& socketFolder, std::string* reason) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return Refuse("not a display name", reason);
  std::string host = display.substr(0, colon);
  int number = 0;
  size_t digits = colon + 1;
  for (; digits < display.size() && display[digits] >= '0' && display[digits] <= '9'; ++digits) {
    number = number * 10 + (display[digits] - '0');
    if (number > kMostDisplayNumber) return Refuse("not a display name", reason);
  }
  if (digits == colon + 1 || (digits < display.size() && display[digits] != '.'))
    return Refuse("not a display name", reason);
  // A socket's own path ("/path/to/socket:0") is tried as it stands.
  if (!host.empty() && host[0] == '/') {
    UnixAddress path;
    if (!MakeAddress(host, false, &path)) return Refuse("not a display name", reason);
    return Answered(ConnectUnixAsDesktopUser(path), reason);
  }
  std::string protocol;
  if (const size_t slash = host.find('/'); slash != std::string::npos) {
    protocol = host.substr(0, slash);
    host.erase(0, slash + 1);
  }
  if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
    const std::string socketPath = socketFolder + "/X" + std::to_string(number);
    UnixAddress abstract, path;
    if (!MakeAddress(socketPath, true, &abstract) || !MakeAddress(socketPath, false, &path))
      return Refuse("not a display name", reason);
    // The abstract name first: no file system holds it, so no user's mount can hold the
    // connect (it is this network namespace's, as the X server's own).
    if (ConnectUnix(abstract) == 0) return true;
    return Answered(ConnectUnixAsDesktopUser(path), reason);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The lookup as well as the connect within the check's bound: a child does both.
  if (host.empty()) host = "localhost";
  return Answered(AskedAsDesktopUser([&host, number] { return ConnectTcp(host, kFirstXPort + number); }), reason);
}

bool WaylandDisplayAnswers(const std::string& name, const std::string& runtimeFolder, bool runtimeFolderOurs,
                           std::string* reason) {
  const bool plainName = !name.empty() && name[0] != '/';
  if (plainName && runtimeFolder.empty()) return Refuse("no runtime folder (XDG_RUNTIME_DIR) to find it in", reason);
  UnixAddress address;
  if (!MakeAddress(plainName ? runtimeFolder + "/" + name : name, false, &address))
    return Refuse("not a display name", reason);
  // This user's own private folder is read here; any other place as the desktop user.
  return Answered(plainName && runtimeFolderOurs ? ConnectUnix(address) : ConnectUnixAsDesktopUser(address), reason);
}

}  // namespace platform
