#include "client/login/mac_address.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "client/core/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

std::string NetClassFolder() { return platform::SysfsRoot() + "/class/net/"; }

// The first line of a small attribute file, without its line end; "" when unreadable.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool IsDirectory(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

// "connected" as the system means it: the link is up, or (drivers that never report
// an operational state) the carrier is there.
bool IsConnected(const std::string& folder) {
  std::string state = ReadAttribute(folder + "operstate");
  if (state == "up") return true;
  return state == "unknown" && ReadAttribute(folder + "carrier") == "1";
}

// "aa:bb:cc:dd:ee:ff" -> "AA:BB:CC:DD:EE:FF"; "" unless six bytes, not all zero.
std::string MacText(const std::string& address) {
  if (address.size() != 17) return {};
  std::string out;
  bool allZero = true;
  for (size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if (i % 3 == 2) {
      if (c != ':') return {};
      out.push_back(':');
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {};
    if (c != '0') allZero = false;
    out.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
  }
  return allZero ? std::string() : out;
}

}  // namespace

int32_t WmiInfo::Init() {
  if (!IsDirectory(NetClassFolder())) {
    LogError("m_pWbemLoc->ConnectServer failed, GetLastError=%u", static_cast<unsigned>(errno));
    return kWmiFailed;
  }
  return kWmiOk;
}

int WmiInfo::GetMacAddress(std::span<char16_t> text) {
  if (text.empty()) return 0;
  DIR* dir = ::opendir(NetClassFolder().c_str());
  if (!dir) return 0;
  struct Adapter {
    long index;
    std::string mac;
  };
  std::vector<Adapter> connected;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string folder = NetClassFolder() + name + "/";
    // Virtual interfaces (loopback, bridges, tunnels, the VPN's own adapter) have no
    // device behind them.
    if (!Exists(folder + "device") || !IsConnected(folder)) continue;
    std::string mac = MacText(ReadAttribute(folder + "address"));
    if (mac.empty()) continue;
    connected.push_back({platform::ParseLeadingInt(ReadAttribute(folder + "ifindex")), mac});
  }
  ::closedir(dir);
  if (connected.empty()) return 0;
  auto first = std::min_element(connected.begin(), connected.end(),
                                [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  platform::CopyText(text, platform::Utf8ToUtf16(first->mac));
  return 1;
}

void WmiInfo::Release() {}
