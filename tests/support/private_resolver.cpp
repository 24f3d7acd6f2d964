/*
 * Points the etc root at an "etc" folder inside the test's folder and sets the system bus address
 * to a path there. The destructor puts back the previous root and the variable, unsetting it if it
 * was unset before.
 */
#include "support/private_resolver.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths.h"

namespace testsupport {

// Adds a slash only when folder lacks one, so "/t" and "/t/" both give "/t/etc".
PrivateSystemResolver::PrivateSystemResolver(const std::string& folder)
    : etc_(folder + (folder.ends_with("/") ? "" : "/") + "etc"), savedEtc_(platform::EtcRoot()) {
  ::mkdir(etc_.c_str(), 0755);
  platform::SetEtcRoot(etc_);
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) savedBus_ = bus;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + etc_ + "/no-system-bus").c_str(), 1);
}

// savedBus_ empty means the variable was not set before, so it is removed again.
PrivateSystemResolver::~PrivateSystemResolver() {
  platform::SetEtcRoot(savedEtc_);
  if (savedBus_)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus_->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace testsupport
