// Stands in for the client program in the updater's program tests: it carries the
// version note like the real one, and when started appends its version, its arguments
// and the session handed over in its environment (as "env:<session>") to the file
// named by CORVANE_STUB_RECORD.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/session_handoff.h"
#include "updater/file_version.h"

int main(int argc, char** argv) {
  const char* record = std::getenv("CORVANE_STUB_RECORD");
  if (!record) return 0;
  std::string version;
  if (GetFileProductVersion("", &version) != 0) version = "none";
  std::string line = version;
  for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
  if (const char* session = std::getenv(platform::kSessionVariable)) line += std::string("|env:") + session;
  line += "\n";
  const int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
