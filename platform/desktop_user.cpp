#include "platform/desktop_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/desktop_user_child.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace platform {
namespace desktop_child {
namespace {

// Tests only: "1" makes each child stop itself (SIGSTOP) the moment its ids have changed,
// as the user may stop it then, so that a test sees what it holds at that moment.
constexpr const char* kStopAfterIdsVariable = "CORVANE_DESKTOP_USER_STOP";

// In a child: closes the descriptors from first to last. Runs after fork, so it
// allocates nothing: without close_range (before Linux 5.9) it closes what
// /proc/self/fd lists. false when that could not be done.
bool CloseRange(unsigned first, unsigned last) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char entries[4096];
  ssize_t n;
  while ((n = ::getdents64(dir, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      unsigned fd = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9' && fd < (1u << 28); ++c) fd = fd * 10 + static_cast<unsigned>(*c - '0');
      if (*c == '\0' && c != e->d_name && fd >= first && fd <= last && static_cast<int>(fd) != dir)
        ::close(static_cast<int>(fd));
    }
  }
  ::close(dir);
  return n == 0;
}

// In a child, still root: it keeps only *report (moved above the standard three when
// it is one of them) and the standard descriptors that are the user's own (their
// terminal, a pipe of theirs); the client's (its log, the service manager's socket)
// become /dev/null. Everything else the client holds (the adapter, the logs, the event
// folder, sockets) is closed. Runs after fork: async-signal-safe calls only.
bool KeepOnlyReport(const Identity& id, int* report) {
  if (*report <= STDERR_FILENO) {
    const int moved = ::fcntl(*report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    *report = moved;
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    struct stat st;
    const bool theirs = ::fstat(fd, &st) == 0 && (!id.change || st.st_uid == id.uid) && fd != *report;
    if (!theirs && fd != null && ::dup2(null, fd) != fd) return false;
  }
  return CloseAllBut(*report, -1, true);
}

// In the child: takes the user's groups and ids. From the moment they have changed the
// process is the user's, who may stop it there (and the test stop does).
bool BecomeUser(const Identity& id) {
  if (id.change && (::setgroups(id.groups.size(), id.groups.data()) != 0 ||
                    ::setresgid(id.gid, id.gid, id.gid) != 0 || ::setresuid(id.uid, id.uid, id.uid) != 0))
    return false;
  if (id.stopAfterIds) ::raise(SIGSTOP);
  return true;
}

// Waits for the child's end (its wait status in *status) until deadline (a TickCount64
// value) or stop (may be null): 1 once it has ended, 0 when it has not by then, -1 when
// it cannot be waited for.
int WaitForChild(pid_t pid, int pidfd, uint64_t deadline, const Waitable* stop, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return 1;
    if (r < 0 && errno != EINTR) return -1;
    const uint64_t now = TickCount64();
    if (now >= deadline || IsSignalledNow(stop)) return 0;
    const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    if (pidfd >= 0) {
      PollReadable(pidfd, stop, wait);
    } else {
      SleepMs(static_cast<uint32_t>(std::min(wait, 5)));
    }
  }
}

}  // namespace

Identity DesktopIdentity() {
  DesktopUser user = FindDesktopUser();
  Identity id;
  id.uid = user.uid;
  id.gid = user.gid;
  id.home = user.home;
  id.name = user.name;
  id.change = user.uid != ::geteuid() || user.gid != ::getegid();
  const char* stop = std::getenv(kStopAfterIdsVariable);
  id.stopAfterIds = stop && std::strcmp(stop, "1") == 0;
  if (!id.change) return id;
  id.groups.assign(1, user.gid);
  if (!user.name.empty()) {
    int count = 32;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<gid_t> groups(static_cast<size_t>(count));
      if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<size_t>(count));
        id.groups = std::move(groups);
        break;
      }
    }
  }
  return id;
}

void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool CloseAllBut(int keep, int keepToo, bool keepStandard) {
  const unsigned first = keepStandard ? STDERR_FILENO + 1 : 0;
  const unsigned low = static_cast<unsigned>(std::min(keep, keepToo < 0 ? keep : keepToo));
  const unsigned high = static_cast<unsigned>(std::max(keep, keepToo));
  if (keep < 0 || low < first) return false;
  return (low == first || CloseRange(first, low - 1)) && (low == high || CloseRange(low + 1, high - 1)) &&
         CloseRange(high + 1, ~0u);
}

bool TakeIdentity(const Identity& id, Lifetime lifetime, pid_t parent, int* report) {
  DefaultSignals();
  if (!KeepOnlyReport(id, report) || !BecomeUser(id)) return false;
  if (id.change) {
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0 || r != id.uid || e != id.uid || s != id.uid) return false;
  }
  // Set after the ids changed, which clear it: work whose client is gone ends (also
  // when the client went before it was set).
  if (lifetime == Lifetime::kWithParent &&
      (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
    return false;
  if (id.home.empty() || ::chdir(id.home.c_str()) != 0) (void)!::chdir("/");
  return true;
}

bool PollReadable(int fd, const Waitable* stop, int wait) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  int r;
  while ((r = ::poll(p, stop ? 2 : 1, wait)) < 0 && errno == EINTR) {}
  return r > 0 && p[0].revents != 0 && p[1].revents == 0;
}

bool WaitReadable(int fd, uint64_t deadline, const Waitable* stop) {
  for (;;) {
    const uint64_t now = TickCount64();
    if (now >= deadline || IsSignalledNow(stop)) return false;
    if (PollReadable(fd, stop, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)))) return true;
  }
}

int EndOfChild(pid_t pid, uint64_t deadline, const Waitable* stop, bool group) {
  int status = 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int ended = WaitForChild(pid, pidfd.get(), deadline, stop, &status);
  if (ended != 0) return ended > 0 ? status : -1;
  // Not reaped yet: neither the pid nor the group's id can be another's.
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  WaitForChild(pid, pidfd.get(), TickCount64() + kKilledChildEndMs, nullptr, &status);
  return -1;
}

}  // namespace desktop_child

namespace {

using namespace desktop_child;

constexpr char kReplyMark = 'R';

// In the child: the reply as one message, the descriptor with it.
void SendReply(int sock, const UserReply& reply) {
  char mark = kReplyMark;
  iovec parts[2] = {{&mark, 1}, {const_cast<char*>(reply.bytes().data()), reply.bytes().size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  const int fd = reply.handedBack();
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
}

// The child's message: false when there was none or it did not fit its room.
bool ReceiveReply(int sock, UserWorkResult* result) {
  std::string buffer(UserReply::kMaxBytes + 1, '\0');
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {}
  // Every descriptor that came is owned here, so none stays open by mistake.
  std::vector<UniqueFd> received;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.emplace_back(fd);
    }
  }
  if (n <= 0 || buffer[0] != kReplyMark || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || received.size() > 1)
    return false;
  result->reply.assign(buffer.data() + 1, static_cast<size_t>(n) - 1);
  if (!received.empty()) result->descriptor = std::move(received.front());
  return true;
}

}  // namespace

UserReply::UserReply() { bytes_.reserve(kMaxBytes); }

bool MakeFolderChain(const std::string& folder, mode_t mode) {
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    if (end == std::string::npos) end = folder.size();
    char path[PATH_MAX];
    if (end >= sizeof path) return false;
    folder.copy(path, end);
    path[end] = '\0';
    if (end > 0 && ::mkdir(path, mode) != 0 && errno != EEXIST) return false;
    if (end >= folder.size() - 1) break;
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReplaceFile(std::string& temporary, const std::string& target, std::string_view bytes, mode_t mode) {
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return false;
  bool ok = ::fchmod(file.get(), mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(file.get()) == 0 && ::close(file.release()) == 0 &&
       ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool UserReply::Append(std::string_view bytes) {
  if (bytes.size() > kMaxBytes - bytes_.size()) return false;
  bytes_.append(bytes);
  return true;
}

UserWorkResult DoAsDesktopUser(const std::function<int(UserReply&)>& work, uint32_t timeoutMs,
                               const Waitable* stop) {
  UserWorkResult result;
  if (IsSignalledNow(stop)) return result;
  const Identity id = DesktopIdentity();
  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0) return result;
  UniqueFd mine(socks[0]), theirs(socks[1]);
  UserReply reply;
  const uint64_t deadline = TickCount64() + timeoutMs;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int report = theirs.get();
    if (!TakeIdentity(id, Lifetime::kWithParent, parent, &report)) ::_exit(kNoIdentity);
    int code = work(reply);
    SendReply(report, reply);
    ::_exit(code < 0 || code >= kNoIdentity ? kNoIdentity - 1 : code);
  }
  theirs.reset();
  bool replied = WaitReadable(mine.get(), deadline, stop) && ReceiveReply(mine.get(), &result);
  const int status = EndOfChild(pid, replied ? deadline : TickCount64(), stop);
  if (!replied || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == kNoIdentity) {
    result.reply.clear();
    result.descriptor.reset();
    result.code = -1;
    return result;
  }
  result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace platform
