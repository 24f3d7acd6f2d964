#include "client/tunnel/raw_security.h"

#include "platform/registry.h"

int SetAfdDisableRawSecurity() {
  using namespace platform;
  // The key belongs to the driver: without it there is nothing to configure.
  if (!RegKeyExists(Hive::LocalMachine, kAfdParametersKey)) return 0;
  return RegSetDword(Hive::LocalMachine, kAfdParametersKey, kDisableRawSecurityValue, 1) ==
                 kErrorSuccess
             ? 1
             : 0;
}
