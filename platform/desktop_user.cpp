#include "platform/desktop_user.h"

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
// How long a started program may take to reach its exec.
constexpr uint32_t kProgramStartMs = 10000;
constexpr char kReplyMark = 'R';
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string name;
  bool change = false;  // the ids differ from this process's
};

Identity DesktopIdentity() {
  DesktopUser user = FindDesktopUser();
  Identity id;
  id.uid = user.uid;
  id.gid = user.gid;
  id.home = user.home;
  id.name = user.name;
  id.change = user.uid != ::geteuid() || user.gid != ::getegid();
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

// In the child: the user's ids for good, or false. Runs after fork, so it makes
// async-signal-safe calls only. A piece of work ends with its parent (the client); a
// program outlives it.
enum class Lifetime { kWithParent, kOwn };
bool TakeIdentity(const Identity& id, Lifetime lifetime, pid_t parent) {
  if (id.change) {
    if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setresgid(id.gid, id.gid, id.gid) != 0 ||
        ::setresuid(id.uid, id.uid, id.uid) != 0)
      return false;
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0 || r != id.uid || e != id.uid || s != id.uid) return false;
  }
  // Set after the ids changed, which clear it: work whose client is gone ends (also
  // when the client went before it was set).
  if (lifetime == Lifetime::kWithParent &&
      (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
    return false;
  DefaultSignals();
  if (id.home.empty() || ::chdir(id.home.c_str()) != 0) (void)!::chdir("/");
  return true;
}

// Waits for the child's end until deadline (a TickCount64 value); kills it after
// that. Its wait status, or -1 when it was killed or could not be waited for.
int EndOfChild(pid_t pid, uint64_t deadline) {
  int status = 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    const uint64_t now = TickCount64();
    if (now >= deadline) break;
    const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      SleepMs(static_cast<uint32_t>(std::min(wait, 5)));
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return -1;
}

// Waits until fd is readable or hung up, at most until deadline: false on time-out.
bool WaitReadable(int fd, uint64_t deadline) {
  for (;;) {
    const uint64_t now = TickCount64();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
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

// Closes every descriptor from `from` on but keep. Runs after fork.
void CloseDescriptorsFrom(int from, int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep >= from) {
    closeRange(static_cast<unsigned>(from), static_cast<unsigned>(keep) - 1);
    closeRange(static_cast<unsigned>(keep) + 1, ~0u);
  } else {
    closeRange(static_cast<unsigned>(from), ~0u);
  }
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
  bool runtimeDir = false, bus = false;
  for (char** e = environ; e && *e; ++e) {
    if (id.change && (named(*e, "HOME") || named(*e, "USER") || named(*e, "LOGNAME"))) continue;
    runtimeDir = runtimeDir || named(*e, "XDG_RUNTIME_DIR");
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
  if (!runtimeDir && IsFolder(runtime)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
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

UserWorkResult DoAsDesktopUser(const std::function<int(UserReply&)>& work, uint32_t timeoutMs) {
  UserWorkResult result;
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
    ::close(mine.release());
    if (!TakeIdentity(id, Lifetime::kWithParent, parent)) ::_exit(kNoIdentity);
    int code = work(reply);
    SendReply(theirs.get(), reply);
    ::_exit(code < 0 || code >= kNoIdentity ? kNoIdentity - 1 : code);
  }
  theirs.reset();
  bool replied = WaitReadable(mine.get(), deadline) && ReceiveReply(mine.get(), &result);
  const int status = EndOfChild(pid, replied ? deadline : TickCount64());
  if (!replied || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == kNoIdentity) {
    result.reply.clear();
    result.descriptor.reset();
    result.code = -1;
    return result;
  }
  result.code = WEXITSTATUS(status);
  return result;
}

bool StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args) {
  const Identity id = DesktopIdentity();
  const std::string file = ProgramFile(program);
  if (file.empty()) return false;
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText = UserEnvironment(id);
  std::vector<char*> argv = Pointers(argvText), envp = Pointers(envText);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  const uint64_t deadline = TickCount64() + kProgramStartMs;
  // The program is a grandchild: once its parent has ended, nothing of this process
  // waits for it or leaves it a zombie.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const pid_t program = ::fork();
    if (program > 0) ::_exit(0);
    int error = 0;
    if (program < 0) {
      error = errno;
    } else if (!TakeIdentity(id, Lifetime::kOwn, 0)) {
      error = EPERM;
    } else {
      ::setsid();
      CloseDescriptorsFrom(STDERR_FILENO + 1, reportWrite.get());
      ::execve(file.c_str(), argv.data(), envp.data());
      error = errno;
    }
    (void)!::write(reportWrite.get(), &error, sizeof error);
    ::_exit(kExecFailed);
  }
  reportWrite.reset();
  if (EndOfChild(pid, deadline) < 0) return false;
  if (!WaitReadable(reportRead.get(), deadline)) return false;
  int error = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
  // Nothing to read: the exec closed the report.
  return n == 0;
}

}  // namespace platform
