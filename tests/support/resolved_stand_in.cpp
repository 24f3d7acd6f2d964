#include "support/resolved_stand_in.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "client/core/json_items.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
constexpr int kStartLimitMs = 30000;

// A line from fd within the limit, "" when none came.
std::string ReadLine(int fd) {
  std::string line;
  for (int waited = 0; waited < kStartLimitMs;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

// Starts argv with its standard output on a pipe (returned in *out) and, when input
// is given, its standard input from one (the writing end in *input).
pid_t Start(std::vector<std::string> args, int* out, int* input) {
  int outPipe[2], inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (input && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (input) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  *out = outPipe[0];
  if (input) {
    ::close(inPipe[0]);
    *input = inPipe[1];
  }
  return pid;
}

// SIGTERM, then waitpid reaps the child, so no zombie stays behind.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

JsonDocument State(const std::string& path) {
  return JsonDocument(cJSON_Parse(ReadFileBytes(path).c_str()));
}

}  // namespace

ResolvedStandIn::ResolvedStandIn(const std::map<uint32_t, std::vector<std::string>>& links) {
  const std::string socket = tree_.File("bus");
  WriteFileBytes(tree_.File("bus.conf"),
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>custom</type><listen>unix:path=" + socket + "</listen>\n"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  int busOut = -1;
  // With --print-address the daemon writes its bus address as the first line; an empty line means
  // it did not start.
  bus_ = Start({kBusDaemon, "--config-file=" + tree_.File("bus.conf"), "--nofork", "--print-address"}, &busOut,
               nullptr);
  const std::string address = bus_ > 0 ? ReadLine(busOut) : "";
  ::close(busOut);
  // Returning here leaves busSet_ and ready_ false, so the destructor leaves the variable alone.
  if (address.empty()) return;
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) savedBus_ = bus;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  busSet_ = true;

  std::vector<std::string> args = {kPython, std::string(CORVANE_SOURCE_DIR) + "/tests/support/resolved_stand_in.py",
                                   "--state", tree_.File("state.json")};
  for (const auto& [index, servers] : links) {
    std::string item = std::to_string(index) + "=";
    for (const std::string& s : servers) item += s + ",";
    args.push_back("--link");
    args.push_back(item);
  }
  int serviceOut = -1;
  service_ = Start(args, &serviceOut, &serviceInput_);
  ready_ = service_ > 0 && ReadLine(serviceOut) == "ready";
  ::close(serviceOut);
}

ResolvedStandIn::~ResolvedStandIn() {
  if (serviceInput_ >= 0) ::close(serviceInput_);
  Stop(service_);
  Stop(bus_);
  if (!busSet_) return;
  if (savedBus_)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus_->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

std::map<uint32_t, std::vector<std::string>> ResolvedStandIn::Links() const {
  std::map<uint32_t, std::vector<std::string>> links;
  auto state = State(tree_.File("state.json"));
  // "links" is an object keyed by interface index as text. If it is absent, the loop runs zero
  // times. A key that is not a number makes stoul throw.
  const cJSON* all = cJSON_GetObjectItemCaseSensitive(state.get(), "links");
  const cJSON* link = nullptr;
  cJSON_ArrayForEach(link, all) {
    std::vector<std::string>& servers = links[static_cast<uint32_t>(std::stoul(link->string))];
    const cJSON* server = nullptr;
    // Entries that are not strings are skipped.
    cJSON_ArrayForEach(server, link) if (cJSON_IsString(server)) servers.push_back(server->valuestring);
  }
  return links;
}

std::vector<std::string> ResolvedStandIn::Calls() const {
  std::vector<std::string> calls;
  auto state = State(tree_.File("state.json"));
  const cJSON* call = nullptr;
  cJSON_ArrayForEach(call, cJSON_GetObjectItemCaseSensitive(state.get(), "calls")) {
    std::string text;
    const cJSON* part = nullptr;
    cJSON_ArrayForEach(part, call) {
      if (!text.empty()) text += " ";
      if (cJSON_IsString(part)) text += part->valuestring;
      // Numbers go through valueint, so they are added as whole numbers.
      if (cJSON_IsNumber(part)) text += std::to_string(part->valueint);
      const cJSON* server = nullptr;
      if (cJSON_IsArray(part)) {
        std::string list;
        cJSON_ArrayForEach(server, part) list += (list.empty() ? "" : " ") + std::string(server->valuestring);
        text += list;
      }
    }
    calls.push_back(text);
  }
  return calls;
}

}  // namespace testsupport
