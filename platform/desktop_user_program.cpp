// Programs started as the desktop user: the desktop's own (xdg-open, the browser,
// wmctrl) without waiting for them, and the client's helpers whose answer it waits for.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/desktop_user.h"
#include "platform/desktop_user_child.h"
#include "platform/paths.h"
#include "platform/thread.h"

extern char** environ;

namespace platform {
namespace {

using namespace desktop_child;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kUsersRuntimeRoot = "/run/user/";

// What the child execs, all made before the fork: the child, which may allocate
// nothing, only picks from it. What lies within the user's reach (their runtime folder
// and its bus, the folders of PATH) is looked at by the child once its ids have
// changed, never by this process: a file system of the user's that never answers holds
// that child alone.
struct ProgramImage {
  // Where the program may be: the one file named, or one per folder of PATH.
  std::vector<std::string> files;
  std::vector<std::string> argvText;
  std::vector<char*> argv;
  // The environment: the fixed entries, then room for those the child adds.
  std::vector<std::string> envText;
  std::vector<char*> envp;
  size_t fixedEntries = 0;
  // Offered when the child finds them: the user's runtime folder, their session bus.
  std::string runtime, runtimeEntry;
  std::string bus, busEntry;
};

// The words' pointers, then room + 1 null slots: the child, which allocates nothing,
// fills the room, and the list still ends with a null.
std::vector<char*> Pointers(std::vector<std::string>& words, size_t room) {
  std::vector<char*> out(words.size() + room + 1, nullptr);
  for (size_t i = 0; i < words.size(); ++i) out[i] = words[i].data();
  return out;
}

bool Named(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

ProgramImage MakeImage(const Identity& id, const std::string& program, const std::vector<std::string>& args) {
  ProgramImage image;
  if (program.empty()) return image;
  if (program.find('/') != std::string::npos) {
    image.files.push_back(program);
  } else {
    const char* path = std::getenv("PATH");
    std::string_view dirs = (path && *path) ? path : kDefaultPath;
    for (;;) {
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      image.files.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  image.argvText.push_back(program);
  image.argvText.insert(image.argvText.end(), args.begin(), args.end());
  image.argv = Pointers(image.argvText, 0);

  bool bus = false;
  for (char** e = environ; e && *e; ++e) {
    // This process's runtime folder is its own (qt_environment.h): the user cannot
    // enter it.
    if (id.change && (Named(*e, "HOME") || Named(*e, "USER") || Named(*e, "LOGNAME") || Named(*e, "XDG_RUNTIME_DIR")))
      continue;
    bus = bus || Named(*e, "DBUS_SESSION_BUS_ADDRESS");
    image.envText.emplace_back(*e);
  }
  if (id.change) {
    if (!id.home.empty()) image.envText.push_back("HOME=" + id.home);
    if (!id.name.empty()) {
      image.envText.push_back("USER=" + id.name);
      image.envText.push_back("LOGNAME=" + id.name);
    }
    // An elevated start drops the session's runtime folder and bus; the user's own are
    // where the system puts them, when the child finds them there.
    image.runtime = kUsersRuntimeRoot + std::to_string(id.uid);
    image.runtimeEntry = "XDG_RUNTIME_DIR=" + image.runtime;
    if (!bus) {
      image.bus = image.runtime + "/bus";
      image.busEntry = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + image.bus;
    }
  }
  image.fixedEntries = image.envText.size();
  image.envp = Pointers(image.envText, 2);
  return image;
}

// In the child, as the user: the runtime folder and bus that are there join the
// environment, then the program's exec. The error when no exec came about.
int ExecImage(ProgramImage& image) {
  size_t n = image.fixedEntries;
  struct stat st;
  if (!image.runtime.empty() && ::stat(image.runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    image.envp[n++] = image.runtimeEntry.data();
  if (!image.bus.empty() && ::stat(image.bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    image.envp[n++] = image.busEntry.data();
  // As execvp looks the program up in PATH: a folder without it, or one the user may
  // not search, is passed over.
  int error = ENOENT;
  for (const std::string& file : image.files) {
    ::execve(file.c_str(), image.argv.data(), image.envp.data());
    if (errno == EACCES) error = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) return errno;
  }
  return error;
}

// Whether this process's child has ended (it is a zombie now), without reaping it.
bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool DesktopUserKnown() { return ::geteuid() != 0 || FindDesktopUser().uid != 0; }

bool DisplayNamed() { return !FromEnv("DISPLAY").empty() || !FromEnv("WAYLAND_DISPLAY").empty(); }

bool StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs,
                        const Waitable* stop) {
  if (IsSignalledNow(stop)) return false;
  const Identity id = DesktopIdentity();
  ProgramImage image = MakeImage(id, program, args);
  if (image.files.empty()) return false;

  // The intermediate child reports the program's pid, then stays until it is let go:
  // the program's parent, it never reaps it, so until then neither the program's pid
  // nor its group's id can be another process's. The program reports an error or, by
  // the exec closing its pipe, its start.
  int pids[2], report[2], release[2];
  if (::pipe2(pids, O_CLOEXEC) != 0) return false;
  UniqueFd pidRead(pids[0]), pidWrite(pids[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  if (::pipe2(release, O_CLOEXEC) != 0) return false;
  UniqueFd releaseRead(release[0]), releaseWrite(release[1]);
  const uint64_t deadline = TickCount64() + timeoutMs;
  // The program is a grandchild: once its parent has ended, nothing of this process
  // waits for it or leaves it a zombie.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const pid_t program = ::fork();
    if (program != 0) {
      // Root's, and holds nothing of the client's but its two pipes while it waits.
      DefaultSignals();
      const bool told = program > 0 && CloseAllBut(pidWrite.get(), releaseRead.get(), false) &&
                        ::write(pidWrite.get(), &program, sizeof program) == sizeof program;
      char byte;
      while (told && ::read(releaseRead.get(), &byte, 1) < 0 && errno == EINTR) {}
      ::_exit(told ? 0 : kExecFailed);
    }
    int out = reportWrite.get();
    const pid_t self = ::getpid();
    int error = EIO;
    // Its own session and process group, all while still root: whatever it leaves
    // behind when it is ended goes with it.
    if (::setsid() == self) error = TakeIdentity(id, Lifetime::kOwn, 0, &out) ? ExecImage(image) : EPERM;
    (void)!::write(out, &error, sizeof error);
    ::_exit(kExecFailed);
  }
  pidWrite.reset();
  reportWrite.reset();
  releaseRead.reset();
  // The intermediate child is root's and only forks, reports and waits to be let go:
  // the user cannot hold it, so its report is waited for whatever the caller does, past
  // the caller's limit too (a program made but never known would stay, as the user
  // holds it). A stop meanwhile is seen below, once that program can be ended.
  pid_t started = 0;
  ssize_t n = -1;
  if (WaitReadable(pidRead.get(), std::max(deadline, TickCount64() + kKilledChildEndMs)))
    while ((n = ::read(pidRead.get(), &started, sizeof started)) < 0 && errno == EINTR) {}
  bool ok = false;
  if (n == sizeof started && started > 0) {
    const bool reported = WaitReadable(reportRead.get(), deadline, stop);
    // What the program reported: nothing (its exec closed the pipe), or an error.
    // n < 0: it is still before its exec.
    int error = 0;
    n = -1;
    if (PollReadable(reportRead.get(), nullptr, 0))
      while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
    ok = reported && n == 0;
    // No exec in time (the user may have stopped it after its ids changed), or the
    // caller stops, before or just after its exec: it goes, with its group, rather than
    // stay behind for good. One that reported an error ends by itself. Only while its
    // parent is still there to keep it unreaped.
    if (!ok && n <= 0 && !ChildEnded(pid)) {
      ::kill(-started, SIGKILL);
      ::kill(started, SIGKILL);
    }
  }
  // Let go, it ends at once (a process this one forks meanwhile may hold the pipe
  // until its own exec: it is then killed).
  releaseWrite.reset();
  EndOfChild(pid, TickCount64() + kKilledChildEndMs);
  return ok;
}

UserProgramResult RunAsDesktopUser(const std::string& program, const std::vector<std::string>& args,
                                   size_t maxAnswerBytes, uint32_t timeoutMs, const Waitable* stop) {
  UserProgramResult result;
  if (IsSignalledNow(stop)) return result;
  const Identity id = DesktopIdentity();
  ProgramImage image = MakeImage(id, program, args);
  if (image.files.empty()) return result;
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return result;
  UniqueFd answerRead(answer[0]), answerWrite(answer[1]);
  std::string bytes(maxAnswerBytes + 1, '\0');
  const uint64_t deadline = TickCount64() + timeoutMs;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int out = answerWrite.get();
    const pid_t self = ::getpid();
    // A session of its own, so that what it starts goes with it; ended with the
    // client's thread that waits for it.
    if (::setsid() != self || !TakeIdentity(id, Lifetime::kWithParent, parent, &out)) ::_exit(kNoIdentity);
    if (out == kUserAnswerDescriptor ? ::fcntl(out, F_SETFD, 0) != 0
                                     : ::dup2(out, kUserAnswerDescriptor) != kUserAnswerDescriptor)
      ::_exit(kNoIdentity);
    ExecImage(image);
    ::_exit(kExecFailed);
  }
  answerWrite.reset();
  // The answer until the program (and all it started) has closed it; one longer than
  // its room is none.
  size_t got = 0;
  bool whole = false;
  while (got <= maxAnswerBytes && WaitReadable(answerRead.get(), deadline, stop)) {
    ssize_t n = ::read(answerRead.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  const int status = EndOfChild(pid, whole ? deadline : TickCount64(), stop, true);
  if (!whole || status < 0 || !WIFEXITED(status)) return result;
  result.code = WEXITSTATUS(status);
  result.answer.assign(bytes.data(), got);
  return result;
}

}  // namespace platform
