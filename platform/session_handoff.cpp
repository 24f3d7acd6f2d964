/*
 * Hands the session over in an environment entry rather than on a command line, and removes or
 * wipes it once this program has read it.
 */
#include "platform/session_handoff.h"

#include <cstdlib>
#include <cstring>

namespace platform {

std::vector<std::string> SessionEnvironment(const std::string& session) {
  if (session.empty()) return {};
  return {std::string(kSessionVariable) + "=" + session};
}

std::string TakeHandedOverSession() {
  const char* value = std::getenv(kSessionVariable);
  // The value is copied before unsetenv removes the variable.
  std::string session = value ? value : "";
  ::unsetenv(kSessionVariable);
  return session;
}

void WipeArgument(char* argument) {
  // Zeroes only the text bytes; the terminator stays, so the argument reads as empty.
  if (argument) std::memset(argument, 0, std::strlen(argument));
}

}  // namespace platform
