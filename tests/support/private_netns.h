#pragma once
// Tests that change links, addresses or routes run in a network namespace of their
// own, never in the host's. Needs root; callers skip with the reason otherwise.
#include <string>

namespace testsupport {

// Moves the calling process (its first call; later calls only report) into a fresh
// network namespace with its loopback up. false with the reason when that cannot be.
bool UnshareNetworkForTest(std::string* whyNot);

// Writes a value under /proc/sys/net of the current namespace (e.g.
// "ipv6/conf/tap0/disable_ipv6"). true on success.
bool WriteNetSysctl(const std::string& relativePath, const std::string& value);

}  // namespace testsupport

// Enters the private namespace or skips the current test with the reason.
#define REQUIRE_PRIVATE_NETNS()                                         \
  do {                                                                  \
    std::string whyNot_;                                                \
    if (!testsupport::UnshareNetworkForTest(&whyNot_)) GTEST_SKIP() << whyNot_; \
  } while (0)
