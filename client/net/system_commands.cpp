/*
 * Runs one command line through the platform's command runner after checking that it fits the
 * command buffer. Also writes one REG_SZ value under HKEY_LOCAL_MACHINE into a key that must
 * already exist. Both return 1 or 0 and log each failure.
 */
#include "client/net/system_commands.h"

#include <span>
#include <string>

#include "client/core/log.h"
#include "platform/registry.h"
#include "platform/system_command.h"
#include "platform/text.h"

int32_t ExecSysCmd(std::string_view commandLine) {
  const std::string line(commandLine);
  // The line must fit the command buffer, counted in UTF-16 units. A cut line would
  // run another command than the one asked for: it is refused instead.
  if (platform::Utf16Length(line) > kCommandLineUnits - 1) {
    LogError("ExecSysCmd(): cannot execute cmd: %s", line.c_str());
    return 0;
  }

  uint32_t code = 0;
  if (!platform::RunCommandLine(line, &code)) {
    LogError("ExecSysCmd(): cannot execute cmd: %s", line.c_str());
    return 0;
  }
  // Only exit code 0 counts as success; any other code is logged with the line.
  if (code == 0) return 1;
  LogError("\"%s\" returned with code %d", line.c_str(), static_cast<int>(code));
  return 0;
}

int32_t RegSetHklmString(const char* keyPath, const char* valueName, const char* data, uint32_t size) {
  using namespace platform;
  // Size 0 with null data is accepted and writes an empty value.
  if (!keyPath || !valueName || (size > 0 && !data)) return 0;
  // The key is never created here, so a missing key is an error.
  if (!RegKeyExists(Hive::LocalMachine, keyPath)) {
    LogError("RegOpenKeyEx failed with %u,subKey is %s", static_cast<unsigned>(kErrorFileNotFound), keyPath);
    return 0;
  }
  std::span<const uint8_t> bytes;
  if (size > 0 && data) bytes = {reinterpret_cast<const uint8_t*>(data), size};
  const int status = RegSetValue(Hive::LocalMachine, keyPath, valueName, REG_SZ, bytes);
  if (status != kErrorSuccess) {
    LogError("RegSetValueEx failed with %u,valueName is %s", static_cast<unsigned>(status), valueName);
    return 0;
  }
  return 1;
}
