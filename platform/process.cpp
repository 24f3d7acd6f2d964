#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/thread.h"

extern char** environ;

namespace platform {
namespace {

// Children started without waiting are reaped when they end (no zombies are left
// behind); their codes are kept for a later WaitProcess.
struct Children {
  std::mutex lock;
  std::set<int> running;
  std::map<int, uint32_t> ended;
};

Children& children() {
  static Children c;
  return c;
}

uint32_t CodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kStillActive;
}

// Collects whatever of the running children has ended. Caller holds the lock.
void Reap(Children& c) {
  for (auto it = c.running.begin(); it != c.running.end();) {
    int status = 0;
    pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == *it) {
      c.ended[*it] = CodeOf(status);
      it = c.running.erase(it);
    } else if (r < 0 && errno == ECHILD) {
      it = c.running.erase(it);  // reaped by someone else: nothing to report
    } else {
      ++it;
    }
  }
}

struct SpawnActions {
  SpawnActions() { valid = ::posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (valid) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t actions;
  bool valid = false;
};

// Spawn attributes that give the started program SIGPIPE at its default.
struct SpawnAttributes {
  SpawnAttributes() {
    if (::posix_spawnattr_init(&attributes) != 0) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    valid = ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0;
    if (!valid) ::posix_spawnattr_destroy(&attributes);
  }
  ~SpawnAttributes() {
    if (valid) ::posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attributes;
  bool valid = false;
};

}  // namespace

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

ProcessResult StartProcess(const std::string& program, const std::vector<std::string>& args,
                           bool wait, const StartExtras& extras) {
  ProcessResult result;
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentText = extras.environment;
  std::vector<char*> environment;
  for (std::string& e : environmentText) environment.push_back(e.data());
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extras.environment.begin(), extras.environment.end(), [&](const std::string& x) {
      const size_t equals = x.find('=');
      return equals != std::string::npos && entry.substr(0, equals + 1) == std::string_view(x).substr(0, equals + 1);
    });
    if (!replaced) environment.push_back(*e);
  }
  environment.push_back(nullptr);

  SpawnActions actions;
  std::string file = program;
  if (extras.programFd >= 0) {
    file = "/proc/self/fd/" + std::to_string(extras.programFd);
    // The same descriptor again: the child keeps it past its start.
    if (!actions.valid || ::posix_spawn_file_actions_adddup2(&actions.actions, extras.programFd, extras.programFd) != 0)
      return result;
  }
  const posix_spawn_file_actions_t* fileActions = actions.valid ? &actions.actions : nullptr;
  SpawnAttributes attributes;
  if (!attributes.valid) return result;
  pid_t pid = -1;
  int rc = file.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, file.c_str(), fileActions, &attributes.attributes, argv.data(), environment.data())
               : ::posix_spawn(&pid, file.c_str(), fileActions, &attributes.attributes, argv.data(), environment.data());
  if (rc != 0) {
    errno = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;
  if (wait) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exitCode = CodeOf(status);
    return result;
  }
  Children& c = children();
  std::lock_guard g(c.lock);
  Reap(c);
  c.running.insert(pid);
  return result;
}

bool WaitProcess(int pid, uint32_t timeoutMs, uint32_t* exitCode) {
  const uint64_t start = TickCount64();
  Children& c = children();
  for (;;) {
    {
      std::lock_guard g(c.lock);
      Reap(c);
      auto it = c.ended.find(pid);
      if (it != c.ended.end()) {
        if (exitCode) *exitCode = it->second;
        c.ended.erase(it);
        return true;
      }
      if (c.running.count(pid) == 0) {
        // Not one of ours started without waiting: wait for it directly.
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          if (exitCode) *exitCode = CodeOf(status);
          return true;
        }
        if (r < 0) return false;
      }
    }
    if (timeoutMs != kInfinite && TickCount64() - start >= timeoutMs) return false;
    SleepMs(5);
  }
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  // Blanks separate words; double quotes group; 2n backslashes before a quote give n
  // backslashes and a quote that groups, 2n+1 give n backslashes and a literal quote;
  // other backslashes are literal.
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      char ch = line[i];
      if (!quoted && (ch == ' ' || ch == '\t')) break;
      if (ch == '\\') {
        size_t count = 0;
        while (i < n && line[i] == '\\') { ++count; ++i; }
        if (i < n && line[i] == '"') {
          word.append(count / 2, '\\');
          if (count % 2 == 1) {
            word.push_back('"');
            ++i;
          }
        } else {
          word.append(count, '\\');
        }
        continue;
      }
      if (ch == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word.push_back('"');  // "" inside quotes is one literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word.push_back(ch);
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string CommandLineWord(const std::string& word) {
  // In quotes; a backslash run is doubled where a quote follows it (the closing one
  // included), and a quote in the word is escaped.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace platform
