#pragma once
// A private system bus (dbus-daemon) with a stand-in for systemd-resolved's per-link
// DNS on it (tests/support/resolved_stand_in.py). While the object lives, the process's
// DBUS_SYSTEM_BUS_ADDRESS names that bus, so the client's calls go to the stand-in; the
// address before it comes back when it goes.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace testsupport {

class ResolvedStandIn {
 public:
  // links: the servers each link has before the test (by interface index).
  explicit ResolvedStandIn(const std::map<uint32_t, std::vector<std::string>>& links = {});
  ~ResolvedStandIn();
  ResolvedStandIn(const ResolvedStandIn&) = delete;
  ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;

  bool ready() const { return ready_; }
  // The servers of every link that has some, as the stand-in holds them now.
  std::map<uint32_t, std::vector<std::string>> Links() const;
  // The calls that changed something, one text each ("SetLinkDNS 3 10.0.0.1 ...",
  // "RevertLink 3").
  std::vector<std::string> Calls() const;

 private:
  TempTree tree_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  int serviceInput_ = -1;
  bool ready_ = false;
  // The process's bus address before the stand-in's, given back when it goes.
  bool busSet_ = false;
  std::optional<std::string> savedBus_;
};

}  // namespace testsupport
