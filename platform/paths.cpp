/*
 * Answers where the platform layer's trees live and whose desktop it serves. The state, sysfs,
 * proc, etc and program-folder roots are kept in one process-wide Roots under its mutex: a
 * setter's value is used as it stands, and an empty field is filled from its environment variable
 * or default on the next read, then kept. ProgramFolder does not keep what it finds: it uses a set
 * folder, else CORVANE_PROGRAM_FOLDER, else the folder of /proc/self/exe. FindDesktopUser, when
 * running as root, takes the invoking user from PKEXEC_UID or SUDO_UID, looked up in the etc
 * root's passwd file first and the system's user database second; otherwise it gives the effective
 * user.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/accounts.h"

namespace platform {
namespace {

struct Roots {
  std::mutex lock;
  std::string state, sysfs, proc, etc, programFolder;
};

Roots& roots() {
  static Roots r;
  return r;
}

std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// An empty field counts as unset, so setting "" brings the environment value or default back at
// the next read; a variable changed after a field is filled is not seen.
std::string Get(std::string Roots::*field, const char* env, const char* fallback) {
  auto& r = roots();
  std::lock_guard g(r.lock);
  if ((r.*field).empty()) r.*field = FromEnv(env, fallback);
  return r.*field;
}

void Put(std::string Roots::*field, const std::string& dir) {
  auto& r = roots();
  std::lock_guard g(r.lock);
  r.*field = dir;
}

}  // namespace

std::string StateRoot() { return Get(&Roots::state, "CORVANE_STATE_ROOT", "/var/lib/corvane"); }
void SetStateRoot(const std::string& dir) { Put(&Roots::state, dir); }
std::string SysfsRoot() { return Get(&Roots::sysfs, "CORVANE_SYSFS_ROOT", "/sys"); }
void SetSysfsRoot(const std::string& dir) { Put(&Roots::sysfs, dir); }
std::string ProcRoot() { return Get(&Roots::proc, "CORVANE_PROC_ROOT", "/proc"); }
void SetProcRoot(const std::string& dir) { Put(&Roots::proc, dir); }
std::string EtcRoot() { return Get(&Roots::etc, "CORVANE_ETC_ROOT", "/etc"); }
void SetEtcRoot(const std::string& dir) { Put(&Roots::etc, dir); }

std::string ProgramPath() {
  char buf[4096];
  // readlink adds no terminator and cuts at 4095 bytes; a failure gives "".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  auto& r = roots();
  {
    std::lock_guard g(r.lock);
    if (!r.programFolder.empty()) return r.programFolder;
  }
  // Runs of the real program from tests (or several installs) move its folder here.
  if (const char* env = std::getenv("CORVANE_PROGRAM_FOLDER"); env && *env) return WithSlash(env);
  std::string path = ProgramPath();
  auto slash = path.rfind('/');
  // "/opt/corvane/bin/client" gives "/opt/corvane/bin/"; a path without a slash, or "" from a
  // failed readlink, gives "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void SetProgramFolder(const std::string& dir) { Put(&Roots::programFolder, WithSlash(dir)); }

std::string TempFolder() { return WithSlash(FromEnv("CORVANE_TEMP_DIR", "/run/corvane-tmp")); }

std::string ProgramFilesFolder() { return WithSlash(FromEnv("CORVANE_PROGRAM_FILES", "/opt")); }

namespace {

// An account of the system's user database, looked up without its shared buffer
// (several threads may ask at once).
struct SystemAccount {
  passwd entry{};
  // The strings entry points at live in this buffer, so home() and name() copy them out before the
  // account goes away.
  char text[16384];
  bool Find(uid_t uid) {
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when no account has the uid, so both are checked.
    return ::getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found;
  }
  std::string home() const { return entry.pw_dir ? entry.pw_dir : ""; }
  std::string name() const { return entry.pw_name ? entry.pw_name : ""; }
};

bool UserById(const char* text, DesktopUser* user) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(text, &end, 10);
  // Text with trailing characters, a value above 32 bits and uid 0 are refused: "1000" passes,
  // "1000x" and "0" do not.
  if (errno != 0 || *end != '\0' || id == 0 || id > UINT32_MAX) return false;
  // The passwd file under the etc root first (tests give their users there), then the
  // system's user database (accounts of a directory service included).
  if (std::optional<PasswdEntry> entry = PasswdEntryOfUid(static_cast<uint32_t>(id)); entry && !entry->home.empty()) {
    *user = {entry->home, entry->uid, entry->gid, true, entry->name};
    return true;
  }
  SystemAccount account;
  if (!account.Find(static_cast<uid_t>(id)) || account.home().empty()) return false;
  *user = {account.home(), account.entry.pw_uid, account.entry.pw_gid, true, account.name()};
  return true;
}

}  // namespace

DesktopUser FindDesktopUser() {
  DesktopUser user;
  // Only a root process looks for another user, PKEXEC_UID before SUDO_UID; one that is unset or
  // unknown falls through to the next.
  if (::geteuid() == 0 &&
      (UserById(std::getenv("PKEXEC_UID"), &user) || UserById(std::getenv("SUDO_UID"), &user)))
    return user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  // A relative HOME is ignored.
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    user.home = home;
  }
  // The account's home only fills in for a missing HOME; without an account the name stays "".
  if (SystemAccount account; account.Find(::geteuid())) {
    if (user.home.empty()) user.home = account.home();
    user.name = account.name();
  }
  return user;
}

std::string UserHomeFolder() {
  std::string home = FromEnv("CORVANE_HOME_DIR", "");
  if (home.empty()) home = FindDesktopUser().home;
  // "/home/ann" becomes "/home/ann/".
  return home.empty() ? home : WithSlash(home);
}

std::string DesktopFolder() {
  for (const char* name : {"CORVANE_DESKTOP_DIR", "XDG_DESKTOP_DIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return WithSlash(v);
  }
  const std::string home = UserHomeFolder();
  // With no home known this gives "/root/Desktop/".
  return (home.empty() ? std::string("/root/") : home) + "Desktop/";
}

}  // namespace platform
