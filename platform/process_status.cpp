/*
 * Reads process facts from the proc root that paths.h sets: the numeric entries as process ids, a
 * process's "exe" link for its program's base name, and the "Uid:" line of its status file. Every
 * call opens the files again, so a process listed by one call can be gone at the next.
 */
#include "platform/process_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kUidLine = "\nUid:";
// A process's status is a page or two; the ids come near its start.
constexpr size_t kStatusBytes = 4096;

}  // namespace

bool EnumProcesses(std::vector<uint32_t>* ids) {
  ids->clear();
  std::unique_ptr<DIR, DirClose> dir(::opendir(ProcRoot().c_str()));
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    // Names like "self" fail the digit test; more than 10 digits cannot fit 32 bits, and a
    // 10-digit name such as "4294967296" is dropped by the range check below.
    if (name.empty() || name.size() > 10) continue;
    uint64_t pid = 0;
    bool digits = true;
    for (char c : name) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && pid <= UINT32_MAX) ids->push_back(static_cast<uint32_t>(pid));
  }
  return true;
}

bool GetProcessImageBaseName(uint32_t pid, std::string* name) {
  name->clear();
  const std::string link = ProcRoot() + "/" + std::to_string(pid) + "/exe";
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view path(target, static_cast<size_t>(n));
  // The suffix is only removed when a path precedes it.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix))
    path.remove_suffix(kDeletedSuffix.size());
  size_t slash = path.rfind('/');
  *name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return !name->empty();
}

bool GetProcessUserId(uint32_t pid, uint32_t* uid) {
  const std::string path = ProcRoot() + "/" + std::to_string(pid) + "/status";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  char bytes[kStatusBytes];
  size_t got = 1;
  // The leading newline lets "\nUid:" match even when Uid is the first line.
  bytes[0] = '\n';  // so that a first line is found like every other
  // Reading stops when the buffer is full, at end of file or at an error other than EINTR.
  for (ssize_t n; got < sizeof bytes && (n = ::read(fd.get(), bytes + got, sizeof bytes - got)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  const std::string_view status(bytes, got);
  const size_t at = status.find(kUidLine);
  if (at == std::string_view::npos) return false;
  size_t i = at + kUidLine.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  uint32_t value = 0;
  // from_chars stops at the tab after the first id: "Uid:\t1000\t0\t0\t0" gives 1000; no digits
  // there gives false.
  if (std::from_chars(status.data() + i, status.data() + status.size(), value).ec != std::errc()) return false;
  *uid = value;
  return true;
}

}  // namespace platform
