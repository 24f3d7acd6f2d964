#pragma once
// Runs the gateway simulator (tests/gateway) as a child process on a free loopback
// port and scripts it through its JSON-line interface.
#include <cjson/cJSON.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "client/core/json_items.h"

namespace testsupport {

using Json = JsonDocument;

// Text of a string item, "" when missing.
std::string JsonText(const cJSON* object, const char* key);
// The header value of a request event ("headers": [[name, value], ...]), "" when absent.
std::string RequestHeader(const cJSON* request, const char* name);

std::string ToHex(const void* data, size_t length);
std::string FromHex(const std::string& hex);

class GatewaySimulator {
 public:
  // configJson is merged over the simulator's defaults.
  explicit GatewaySimulator(const std::string& configJson = "{}");
  ~GatewaySimulator();
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }

  // Sends one command object (its "id" is set here) and returns the simulator's answer,
  // or null after the time-out. An "error" event is returned as it is.
  Json Command(const std::string& commandJson,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next event named `event` (earlier events of other names stay queued).
  Json WaitEvent(const std::string& event,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next request event for a target, skipping other requests.
  Json WaitRequest(const std::string& target,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Forgets every event the simulator sent before this call (they are all read by the
  // answer to a command that comes after them). False when that answer did not come.
  bool DropEvents();
  // The TCP connections the control port has accepted so far; -1 when it did not say.
  int AcceptedConnections();

 private:
  bool ReadLine(std::chrono::steady_clock::time_point deadline);
  Json Take(bool (*match)(const cJSON*, const std::string&), const std::string& key,
            std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int port_ = 0;
  int nextId_ = 1;
  std::string pending_;
  std::deque<Json> events_;
  std::string configPath_;
};

}  // namespace testsupport
