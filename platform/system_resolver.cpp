#include "platform/system_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/resolved_client.h"
#include "platform/text.h"
#include "platform/tun_device.h"
#include "platform/unique_fd.h"
#include "platform/whole_file.h"

// The saved state is a profile file, "saved.ini", in the state folder:
//   [Resolver]  Backend = "resolv.conf" or "resolved"
//   [ResolvConf] Path, Kind ("file", "symlink" or "missing"), Target (of a symlink);
//                the file's bytes as they were are kept beside it, in "resolv.conf"
//   [Link<n>]   Name (the interface's name then), Dns (its servers then, blank-separated)
// It is complete on disk before the resolver is changed, and goes once the resolver
// has what it had again.
namespace platform {
namespace {

constexpr const char* kStateFile = "saved.ini";
constexpr const char* kSavedCopy = "resolv.conf";
constexpr const char* kResolverSection = "Resolver";
constexpr const char* kFileSection = "ResolvConf";
constexpr const char* kLinkSectionPrefix = "Link";
constexpr const char* kBackendFile = "resolv.conf";
constexpr const char* kBackendResolved = "resolved";
constexpr size_t kValueUnits = 4096;

// The first line of the file while a session runs: how its owner is recognised, and a
// note for whoever reads the file meanwhile.
constexpr std::string_view kMarker =
    "# corvane: a VPN session runs; the previous file comes back when it ends\n";

std::string StatePath() { return SystemResolverStateFolder() + "/" + kStateFile; }
std::string SavedCopyPath() { return SystemResolverStateFolder() + "/" + kSavedCopy; }
std::string ResolvConfPath() { return EtcRoot() + "/resolv.conf"; }

std::string Read(std::string_view section, std::string_view key) {
  return GetPrivateProfileString(section, key, "", kValueUnits, StatePath());
}

std::string LinkSection(uint32_t ifIndex) { return kLinkSectionPrefix + std::to_string(ifIndex); }

std::string Join(const std::vector<std::string>& servers) {
  std::string text;
  for (const std::string& s : servers) text += (text.empty() ? "" : " ") + s;
  return text;
}

// The blank-separated words of text.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : SplitFields(text, ' '))
    if (!word.empty()) words.emplace_back(word);
  return words;
}

bool StartsWithMarker(const std::string& bytes) { return bytes.compare(0, kMarker.size(), kMarker) == 0; }

// ---- resolv.conf ----------------------------------------------------------------

// Writes bytes as the file at path: replaced atomically where possible; in place where
// the path cannot be replaced (a file mounted over it, as container runtimes do). A
// link is replaced by a file of our own, not followed into its target.
bool WriteResolvConf(const std::string& path, const std::string& bytes) {
  if (WriteFileAtomically(path, bytes)) return true;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return false;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd.get()) == 0;
}

// The file while the session runs: the servers first, then every line of the file as
// it was, except name servers that are in the list already.
std::string ComposeResolvConf(const std::vector<std::string>& servers, const std::string& original) {
  std::string text(kMarker);
  for (const std::string& s : servers) text += "nameserver " + s + "\n";
  size_t pos = 0;
  while (pos < original.size()) {
    const size_t end = std::min(original.find('\n', pos), original.size());
    const std::string line = original.substr(pos, end - pos);
    pos = end + 1;
    const std::vector<std::string> words = Split(line);
    const bool duplicate = words.size() >= 2 && words[0] == "nameserver" &&
                           std::find(servers.begin(), servers.end(), words[1]) != servers.end();
    if (!duplicate) text += line + "\n";
  }
  return text;
}

bool SaveResolvConf(const std::string& path) {
  std::string bytes;
  std::string kind = "missing", target;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    kind = S_ISLNK(st.st_mode) ? "symlink" : "file";
    if (kind == "symlink") {
      char buffer[4096];
      const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
      target.assign(buffer, static_cast<size_t>(n));
    }
    // The other lines (search domains, options) stay while the session runs.
    if (!ReadWholeFile(path, bytes)) return false;
    if (StartsWithMarker(bytes)) return false;  // ours already: nothing to save from it
  }
  if (!WriteFileAtomically(SavedCopyPath(), bytes)) return false;
  ProfileEdit edit(StatePath());
  edit.Write(kResolverSection, "Backend", kBackendFile);
  edit.Write(kFileSection, "Path", path);
  edit.Write(kFileSection, "Kind", kind);
  edit.Write(kFileSection, "Target", target);
  return edit.Commit();
}

int SetResolvConf(const std::vector<ResolverLink>& links) {
  std::vector<std::string> servers;
  for (const ResolverLink& link : links)
    for (const std::string& s : link.servers)
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
  std::string path = Read(kFileSection, "Path");
  if (path.empty()) {
    path = ResolvConfPath();
    if (!SaveResolvConf(path)) return 0;
  }
  std::string original;
  if (!ReadWholeFile(SavedCopyPath(), original)) return 0;
  return WriteResolvConf(path, ComposeResolvConf(servers, original)) ? 1 : 0;
}

int RestoreResolvConf() {
  const std::string path = Read(kFileSection, "Path");
  if (path.empty()) return 1;
  std::string now;
  // Someone else's file by now (a network manager wrote a new one): it stays.
  if (!ReadWholeFile(path, now) || !StartsWithMarker(now)) return 1;
  const std::string kind = Read(kFileSection, "Kind");
  if (kind == "missing") return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : 0;
  if (kind == "symlink") {
    const std::string target = Read(kFileSection, "Target");
    const std::string temporary = path + ".corvane-link";
    ::unlink(temporary.c_str());
    if (!target.empty() && ::symlink(target.c_str(), temporary.c_str()) == 0) {
      if (::rename(temporary.c_str(), path.c_str()) == 0) return 1;
      ::unlink(temporary.c_str());
    }
  }
  std::string original;
  if (!ReadWholeFile(SavedCopyPath(), original)) return 0;
  return WriteResolvConf(path, original) ? 1 : 0;
}

// ---- systemd-resolved ------------------------------------------------------------

std::vector<uint32_t> SavedLinks() {
  std::vector<uint32_t> links;
  for (const std::string& section : GetPrivateProfileSectionNames(StatePath())) {
    if (section.rfind(kLinkSectionPrefix, 0) != 0) continue;
    const long n = ParseLeadingInt(std::string_view(section).substr(std::string_view(kLinkSectionPrefix).size()));
    if (n > 0 && n <= UINT32_MAX) links.push_back(static_cast<uint32_t>(n));
  }
  return links;
}

// Gives one link back what it had; a link whose interface is gone (or is another one
// by now) has nothing to be given back.
bool RestoreLink(uint32_t ifIndex) {
  const std::string section = LinkSection(ifIndex);
  if (InterfaceNameOfIndex(ifIndex) == Read(section, "Name")) {
    const std::vector<std::string> saved = Split(Read(section, "Dns"));
    if (!(saved.empty() ? ResolvedRevertLink(ifIndex) : ResolvedSetLinkDns(ifIndex, saved))) return false;
  }
  return DeletePrivateProfileSection(section, StatePath()) == 1;
}

int SetResolvedLinks(const std::vector<ResolverLink>& links) {
  {
    ProfileEdit edit(StatePath());
    edit.Write(kResolverSection, "Backend", kBackendResolved);
    // What each link had goes to disk before the first of them changes.
    for (const ResolverLink& link : links) {
      const std::string section = LinkSection(link.ifIndex);
      if (!Read(section, "Name").empty()) continue;
      std::vector<std::string> before;
      const std::string name = InterfaceNameOfIndex(link.ifIndex);
      if (name.empty() || !ResolvedGetLinkDns(link.ifIndex, &before)) return 0;
      edit.Write(section, "Name", name);
      edit.Write(section, "Dns", Join(before));
    }
    if (!edit.Commit()) return 0;
  }
  int result = 1;
  for (const ResolverLink& link : links)
    if (!ResolvedSetLinkDns(link.ifIndex, link.servers)) result = 0;
  for (uint32_t saved : SavedLinks()) {
    const bool given = std::any_of(links.begin(), links.end(),
                                   [&](const ResolverLink& l) { return l.ifIndex == saved; });
    if (!given && !RestoreLink(saved)) result = 0;
  }
  return result;
}

int RestoreResolvedLinks() {
  int result = 1;
  for (uint32_t saved : SavedLinks())
    if (!RestoreLink(saved)) result = 0;
  return result;
}

void ForgetState() {
  ::unlink(StatePath().c_str());
  ::unlink(SavedCopyPath().c_str());
}

}  // namespace

std::string SystemResolverStateFolder() { return StateRoot() + "/resolver"; }

int SetSystemResolverDns(const std::vector<ResolverLink>& links) {
  if (links.empty()) return RestoreSystemResolverDns();
  if (!MakeFolders(SystemResolverStateFolder())) return 0;
  // A run keeps the resolver it started with, also across a restart after a kill.
  std::string backend = Read(kResolverSection, "Backend");
  if (backend.empty()) backend = ResolvedServesThisNamespace() ? kBackendResolved : kBackendFile;
  return backend == kBackendResolved ? SetResolvedLinks(links) : SetResolvConf(links);
}

int RestoreSystemResolverDns() {
  const std::string backend = Read(kResolverSection, "Backend");
  if (backend.empty()) {
    ForgetState();
    return 1;
  }
  const int result = backend == kBackendResolved ? RestoreResolvedLinks() : RestoreResolvConf();
  if (result == 1) ForgetState();
  return result;
}

}  // namespace platform
