#include "client/net/afd_settings.h"

#include "platform/registry.h"

void SetAfdDisableRawSecurity() {
  // The key belongs to the driver: without it there is nothing to configure.
  if (!platform::RegKeyExists(platform::Hive::LocalMachine, kAfdParametersKey)) return;
  platform::RegSetDword(platform::Hive::LocalMachine, kAfdParametersKey, "DisableRawSecurity", 1);
}
