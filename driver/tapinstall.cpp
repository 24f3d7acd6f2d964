// The virtual adapter's installer tool:
//   tapinstall install <setup file> <hardware id>   adds one adapter
//   tapinstall enable <hardware id>                 enables every adapter of the id
//   tapinstall remove <hardware id>                 removes every adapter of the id
// Exit code 0 on success, 1 on failure, 2 on a wrong command line.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/terminal_line.h"
#include "platform/text.h"
#include "platform/tun_device.h"

namespace {

// The setup file offers a hardware id when a line of its [Devices] section names it.
bool SetupFileOffers(std::string path, const std::string& hwid) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool inDevices = false;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inDevices = platform::EqualsIgnoreCase(line, "[Devices]");
      continue;
    }
    if (inDevices && platform::EqualsIgnoreCase(line, hwid)) return true;
  }
  return false;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tapinstall install <setup file> <hardware id>\n"
               "       tapinstall enable <hardware id>\n"
               "       tapinstall remove <hardware id>\n");
  return 2;
}

// A failure of an action, with its cause in words: the kernel's device first, which
// every adapter needs, else the error of the action.
int Failed(const std::string& action, int rc) {
  if (const int tun = platform::TunControlError(); tun != 0)
    platform::TerminalLine(action + " failed: cannot open " + platform::TunControlPath() + ": " +
                           platform::ErrorText(tun) +
                           (tun == EACCES || tun == EPERM ? " (only root may change the adapters)" : ""));
  else
    platform::TerminalLine(action + " failed: " + platform::TapErrorText(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (platform::EqualsIgnoreCase(command, "install")) {
    if (argc != 4) return Usage();
    if (!SetupFileOffers(argv[2], argv[3])) {
      std::fprintf(stderr, "tapinstall: %s does not offer %s\n", argv[2], argv[3]);
      return 1;
    }
    std::string guid;
    int rc = platform::TapInstallAdapter(argv[3], &guid);
    if (rc != 0) return Failed("install", rc);
    std::printf("Device node created: %s\n", guid.c_str());
    return 0;
  }
  if (argc != 3) return Usage();
  if (platform::EqualsIgnoreCase(command, "enable")) {
    int rc = platform::TapEnableAdapters(argv[2]);
    if (rc != 0) return Failed("enable", rc);
    return 0;
  }
  if (platform::EqualsIgnoreCase(command, "remove")) {
    int rc = platform::TapRemoveAdapters(argv[2]);
    if (rc != 0) return Failed("remove", rc);
    return 0;
  }
  return Usage();
}
