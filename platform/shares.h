#pragma once
// The host's shares, from its Samba configuration (<etc root>/samba/smb.conf), in the
// shape of the system's share enumeration. Every section but [global] is a share:
// [printers] and sections with "printable" (or "print ok") set are print queues, a
// section with a path (or [homes], which shares the users' home folders) is a disk
// share, anything else a device. Sections with "available = no" are not offered.
// Samba's own IPC$ is always there, as the special IPC share.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t STYPE_DISKTREE = 0;
constexpr uint32_t STYPE_PRINTQ = 1;
constexpr uint32_t STYPE_DEVICE = 2;
constexpr uint32_t STYPE_IPC = 3;
constexpr uint32_t STYPE_SPECIAL = 0x80000000u;
// The answer of a host whose share service is not set up (no configuration file).
constexpr uint32_t NERR_ServerNotStarted = 2114;

struct ShareInfo {
  std::string name;
  uint32_t type = STYPE_DISKTREE;
  std::string path;
};

// 0 with every share in configuration order, or an error number (nothing listed).
uint32_t NetShareEnum(std::vector<ShareInfo>* shares);

}  // namespace platform
