/*
 * Starts a Python gateway simulator as a child process and talks to it over two pipes, one JSON
 * object per line. The constructor writes the configuration to a temporary file, spawns the script
 * with it and waits for a "ready" event that carries the control port. ReadLine turns bytes from
 * the child's stdout into parsed events in events_, and Take scans that queue for the first match,
 * reading more lines until one arrives or the deadline passes; events that do not match stay
 * queued for later calls. Command stamps each request with a rising id and waits for the event
 * that echoes it. The destructor asks the child to quit and kills it if it lingers.
 */
#include "support/gateway_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawn so the simulator inherits this process's environment.
extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

bool MatchEvent(const cJSON* e, const std::string& name) { return JsonText(e, "event") == name; }

// Ids are compared as decimal text, so the number in an answer matches the key Command built with
// std::to_string.
bool MatchId(const cJSON* e, const std::string& id) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(e, "id");
  return cJSON_IsNumber(item) && std::to_string(item->valueint) == id;
}

bool MatchRequest(const cJSON* e, const std::string& target) {
  return JsonText(e, "event") == "request" && JsonText(e, "target") == target;
}

}  // namespace

std::string JsonText(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

// Header names compare case-sensitively and the first match wins; a missing "headers" item makes
// the loop run zero times.
std::string RequestHeader(const cJSON* request, const char* name) {
  const cJSON* headers = cJSON_GetObjectItemCaseSensitive(request, "headers");
  const cJSON* pair = nullptr;
  cJSON_ArrayForEach(pair, headers) {
    const cJSON* key = cJSON_GetArrayItem(pair, 0);
    const cJSON* value = cJSON_GetArrayItem(pair, 1);
    if (cJSON_IsString(key) && cJSON_IsString(value) && std::strcmp(key->valuestring, name) == 0)
      return value->valuestring;
  }
  return {};
}

// Lowercase, two digits per byte, high nibble first: bytes 0x0A 0xFF give "0aff".
std::string ToHex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Reads digit pairs, so "0aff" gives two bytes and an odd trailing digit is dropped; a pair that
// does not start with a hex digit makes std::stoi throw std::invalid_argument.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

GatewaySimulator::GatewaySimulator(const std::string& configJson) {
  // A simulator that died must fail the test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  // mkstemps keeps the last five characters, ".json", as a suffix and replaces the six X's.
  char pathTemplate[] = "/tmp/gatewaysim-XXXXXX.json";
  int fd = ::mkstemps(pathTemplate, 5);
  // Every early return leaves port_ at 0, so ready() reports false, and the destructor undoes only
  // what was set up.
  if (fd < 0) return;
  configPath_ = pathTemplate;
  bool written = ::write(fd, configJson.data(), configJson.size()) ==
                 static_cast<ssize_t>(configJson.size());
  ::close(fd);
  if (!written) return;

  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions below give it plain copies
  // on stdin and stdout, which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/gateway/run_gateway.py";
  std::string python = kPython;
  std::string flag = "--config";
  char* argv[] = {python.data(), script.data(), flag.data(), configPath_.data(), nullptr};
  // posix_spawn returns an error number rather than setting errno; the parent's pipe ends are
  // stored before the check so the destructor closes them even on failure.
  int r = posix_spawn(&pid_, kPython, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (r != 0) {
    pid_ = -1;
    return;
  }
  // The ready event is consumed here; if it does not come within 30 seconds or lacks a numeric
  // control_port, port_ stays 0.
  Json ready = WaitEvent("ready", std::chrono::seconds(30));
  const cJSON* port = cJSON_GetObjectItemCaseSensitive(ready.get(), "control_port");
  if (cJSON_IsNumber(port)) port_ = port->valueint;
}

GatewaySimulator::~GatewaySimulator() {
  // Sending quit and closing the write end lets the child leave by itself; sizeof kQuit - 1 leaves
  // out the terminating NUL.
  if (toChild_ >= 0) {
    static const char kQuit[] = "{\"cmd\":\"quit\"}\n";
    (void)!::write(toChild_, kQuit, sizeof kQuit - 1);
    ::close(toChild_);
  }
  if (pid_ > 0) {
    int status = 0;
    // The child gets 100 polls of 20 ms, about two seconds, before SIGKILL; waitpid reaps it on
    // either path.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (fromChild_ >= 0) ::close(fromChild_);
  if (!configPath_.empty()) ::unlink(configPath_.c_str());
}

bool GatewaySimulator::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Returns true once one complete line has been consumed from pending_, whether or not it
    // parsed and was queued; false on timeout, end of file or a read error.
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      Json event(cJSON_Parse(line.c_str()));
      if (event) events_.push_back(std::move(event));
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fromChild_ < 0) return false;
    pollfd p{fromChild_, POLLIN, 0};
    // poll takes milliseconds as an int, so the time left is recomputed on each pass and the
    // deadline holds across partial reads.
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupting poll just retries with the time left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

Json GatewaySimulator::Take(bool (*match)(const cJSON*, const std::string&),
                            const std::string& key, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // checked persists across reads, so events already rejected are not tested again after each new
  // line; the match is erased and the rest keep their order.
  size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked].get(), key)) {
        Json found = std::move(events_[checked]);
        events_.erase(events_.begin() + static_cast<long>(checked));
        return found;
      }
    }
    if (!ReadLine(deadline)) return nullptr;
  }
}

Json GatewaySimulator::Command(const std::string& commandJson, std::chrono::milliseconds timeout) {
  Json command(cJSON_Parse(commandJson.c_str()));
  if (!command || toChild_ < 0) return nullptr;
  // Any id in the caller's text is replaced, so answers match only on nextId_, which starts at 1
  // and grows by one per command.
  int id = nextId_++;
  cJSON_DeleteItemFromObjectCaseSensitive(command.get(), "id");
  cJSON_AddNumberToObject(command.get(), "id", id);
  // The unformatted print has no newlines, which the one-line-per-object protocol needs.
  std::unique_ptr<char, decltype(&std::free)> text(cJSON_PrintUnformatted(command.get()),
                                                   &std::free);
  std::string line = std::string(text.get()) + "\n";
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return nullptr;
  return Take(MatchId, std::to_string(id), timeout);
}

Json GatewaySimulator::WaitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  return Take(MatchEvent, event, timeout);
}

Json GatewaySimulator::WaitRequest(const std::string& target, std::chrono::milliseconds timeout) {
  return Take(MatchRequest, target, timeout);
}

bool GatewaySimulator::DropEvents() {
  // When the stats answer does not come, nothing is cleared and earlier events stay queued.
  if (!Command(R"({"cmd": "stats"})")) return false;
  events_.clear();
  return true;
}

int GatewaySimulator::AcceptedConnections() {
  const Json r = Command(R"({"cmd": "tls_accepts"})");
  const cJSON* n = r ? cJSON_GetObjectItemCaseSensitive(r.get(), "accepted") : nullptr;
  // Gives -1 both when the command timed out and when the answer lacked a numeric "accepted".
  return cJSON_IsNumber(n) ? n->valueint : -1;
}

}  // namespace testsupport
