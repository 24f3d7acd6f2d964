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

#include "platform/paths.h"
#include "platform/thread.h"

extern char** environ;

namespace platform {
namespace {

// The child's exit code when it could not take the user's ids.
constexpr int kNoIdentity = 255;
constexpr int kExecFailed = 127;
constexpr char kReplyMark = 'R';
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// Tests only: "1" makes each child stop itself (SIGSTOP) the moment its ids have changed,
// as the user may stop it then, so that a test sees what it holds at that moment.
constexpr const char* kStopAfterIdsVariable = "CORVANE_DESKTOP_USER_STOP";

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string name;
  bool change = false;  // the ids differ from this process's
  bool stopAfterIds = false;
};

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

// In a child: nothing of the client's signal handling stays.
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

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
  return CloseRange(STDERR_FILENO + 1, static_cast<unsigned>(*report) - 1) &&
         CloseRange(static_cast<unsigned>(*report) + 1, ~0u);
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

// In the child: the user's ids for good, holding nothing of the client's but *report
// (see KeepOnlyReport; it may get another number), or false. Runs after fork, so it
// makes async-signal-safe calls only. From the moment the ids change the user may stop
// the child and keep whatever it holds, and signal it: the signals and descriptors are
// dealt with before. A piece of work ends with its parent (the client); a program
// outlives it.
enum class Lifetime { kWithParent, kOwn };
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

// Waits until fd is readable (or hung up) or stop (may be null) is signalled, at most
// for wait ms (-1: without limit): false on time-out or stop.
bool PollReadable(int fd, const Waitable* stop, int wait) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  int r;
  while ((r = ::poll(p, stop ? 2 : 1, wait)) < 0 && errno == EINTR) {}
  return r > 0 && p[0].revents != 0 && p[1].revents == 0;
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

// Waits for the child's end until deadline or stop (may be null); kills it after that.
// Its wait status, or -1 when it was killed or could not be waited for. A child that the
// kill does not end at once is waiting uninterruptibly, which the user can make last:
// a request to a FUSE file system of theirs in their home is never answered. It is
// left to go when that wait ends (this process's zombie until it ends too).
int EndOfChild(pid_t pid, uint64_t deadline, const Waitable* stop = nullptr) {
  int status = 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int ended = WaitForChild(pid, pidfd.get(), deadline, stop, &status);
  if (ended != 0) return ended > 0 ? status : -1;
  ::kill(pid, SIGKILL);
  WaitForChild(pid, pidfd.get(), TickCount64() + kKilledChildEndMs, nullptr, &status);
  return -1;
}

// Waits until fd is readable or hung up, at most until deadline or stop (may be null):
// false on time-out or stop.
bool WaitReadable(int fd, uint64_t deadline, const Waitable* stop = nullptr) {
  for (;;) {
    const uint64_t now = TickCount64();
    if (now >= deadline || IsSignalledNow(stop)) return false;
    if (PollReadable(fd, stop, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)))) return true;
  }
}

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

// The program's file: as named when it holds a '/', else the first executable file of
// that name in PATH. "" when there is none.
std::string ProgramFile(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = (path && *path) ? path : kDefaultPath;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + program;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return file;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The environment of the user's programs.
std::vector<std::string> UserEnvironment(const Identity& id) {
  std::vector<std::string> env;
  auto named = [](const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
  };
  bool bus = false;
  for (char** e = environ; e && *e; ++e) {
    // This process's runtime folder is its own (qt_environment.h): the user cannot
    // enter it.
    if (id.change && (named(*e, "HOME") || named(*e, "USER") || named(*e, "LOGNAME") || named(*e, "XDG_RUNTIME_DIR")))
      continue;
    bus = bus || named(*e, "DBUS_SESSION_BUS_ADDRESS");
    env.emplace_back(*e);
  }
  if (!id.change) return env;
  if (!id.home.empty()) env.push_back("HOME=" + id.home);
  if (!id.name.empty()) {
    env.push_back("USER=" + id.name);
    env.push_back("LOGNAME=" + id.name);
  }
  // An elevated start drops the session's runtime folder and bus; the user's own are
  // where the system puts them.
  const std::string runtime = "/run/user/" + std::to_string(id.uid);
  if (IsFolder(runtime)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  struct stat st;
  if (!bus && ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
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

bool StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs,
                        const Waitable* stop) {
  if (IsSignalledNow(stop)) return false;
  const Identity id = DesktopIdentity();
  const std::string file = ProgramFile(program);
  if (file.empty()) return false;
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText = UserEnvironment(id);
  std::vector<char*> argv = Pointers(argvText), envp = Pointers(envText);

  // The intermediate child reports the program's pid; the program reports an error or,
  // by the exec closing its pipe, its start.
  int pids[2], report[2];
  if (::pipe2(pids, O_CLOEXEC) != 0) return false;
  UniqueFd pidRead(pids[0]), pidWrite(pids[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  const uint64_t deadline = TickCount64() + timeoutMs;
  // The program is a grandchild: once its parent has ended, nothing of this process
  // waits for it or leaves it a zombie.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const pid_t program = ::fork();
    if (program != 0) {
      // Written before it ends: once its end is seen, so is the pid.
      const bool told = program > 0 && ::write(pidWrite.get(), &program, sizeof program) == sizeof program;
      ::_exit(told ? 0 : kExecFailed);
    }
    int out = reportWrite.get();
    const pid_t self = ::getpid();
    int error = EIO;
    // Its own session and process group, all while still root: whatever it leaves
    // behind when it is ended goes with it.
    if (::setsid() == self) {
      if (!TakeIdentity(id, Lifetime::kOwn, 0, &out)) {
        error = EPERM;
      } else {
        ::execve(file.c_str(), argv.data(), envp.data());
        error = errno;
      }
    }
    (void)!::write(out, &error, sizeof error);
    ::_exit(kExecFailed);
  }
  pidWrite.reset();
  reportWrite.reset();
  // The intermediate child is root's and only forks: the user cannot hold it, so its end
  // is waited for whatever the caller does. A stop meanwhile is seen below, once the
  // program it made is known and can be ended.
  const int status = EndOfChild(pid, deadline);
  pid_t started = 0;
  ssize_t n = -1;
  if (PollReadable(pidRead.get(), nullptr, 0))
    while ((n = ::read(pidRead.get(), &started, sizeof started)) < 0 && errno == EINTR) {}
  if (n != sizeof started || started <= 0) return false;
  const bool reported = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        WaitReadable(reportRead.get(), deadline, stop);
  // What the program reported: nothing (its exec closed the pipe), or an error. n < 0:
  // it is still before its exec.
  int error = 0;
  n = -1;
  if (PollReadable(reportRead.get(), nullptr, 0))
    while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
  if (reported && n == 0) return true;
  // No exec in time (the user may have stopped it after its ids changed), or the caller
  // stops, before or just after its exec: it goes, with its group, rather than stay
  // behind for good. One that reported an error ends by itself, and its pid may be
  // another's by now.
  if (n <= 0) {
    ::kill(-started, SIGKILL);
    ::kill(started, SIGKILL);
  }
  return false;
}

}  // namespace platform
