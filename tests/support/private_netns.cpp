/*
 * Moves the test process into a private network namespace with loopback up, once per process, and
 * writes sysctls under /proc/sys/net. The first call's outcome, success or the failure reason, is
 * stored and returned unchanged by every later call.
 */
#include "support/private_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace testsupport {
namespace {

// A new network namespace's loopback starts down. This reads its current flags and sets them back
// with IFF_UP added, so the other flags stay as they are.
bool LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

}  // namespace

bool UnshareNetworkForTest(std::string* whyNot) {
  static std::once_flag once;
  static bool entered = false;
  static std::string reason;
  // A failure is never retried: later calls skip the lambda and report the stored reason.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root for a private network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    if (!LoopbackUp()) {
      reason = "cannot bring up loopback in the private namespace";
      return;
    }
    entered = true;
  });
  if (!entered && whyNot) *whyNot = reason;
  return entered;
}

bool WriteNetSysctl(const std::string& relativePath, const std::string& value) {
  std::ofstream out("/proc/sys/net/" + relativePath);
  if (!out) return false;
  out << value;
  // The stream buffers the value, so only the result of flush shows whether the write went
  // through.
  return static_cast<bool>(out.flush());
}

}  // namespace testsupport
