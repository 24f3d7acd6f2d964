#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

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
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void SetProgramFolder(const std::string& dir) { Put(&Roots::programFolder, WithSlash(dir)); }

std::string TempFolder() { return WithSlash(FromEnv("CORVANE_TEMP_DIR", "/run/corvane-tmp")); }

std::string ProgramFilesFolder() { return WithSlash(FromEnv("CORVANE_PROGRAM_FILES", "/opt")); }

namespace {

bool UserById(const char* text, DesktopUser* user) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || id == 0) return false;
  passwd* pw = ::getpwuid(static_cast<uid_t>(id));
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return false;
  *user = {pw->pw_dir, pw->pw_uid, pw->pw_gid, true};
  return true;
}

}  // namespace

DesktopUser FindDesktopUser() {
  DesktopUser user;
  if (::geteuid() == 0 &&
      (UserById(std::getenv("PKEXEC_UID"), &user) || UserById(std::getenv("SUDO_UID"), &user)))
    return user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    user.home = home;
  } else if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    user.home = pw->pw_dir;
  }
  return user;
}

std::string UserHomeFolder() {
  std::string home = FromEnv("CORVANE_HOME_DIR", "");
  if (home.empty()) home = FindDesktopUser().home;
  return home.empty() ? home : WithSlash(home);
}

std::string DesktopFolder() {
  for (const char* name : {"CORVANE_DESKTOP_DIR", "XDG_DESKTOP_DIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return WithSlash(v);
  }
  const std::string home = UserHomeFolder();
  return (home.empty() ? std::string("/root/") : home) + "Desktop/";
}

}  // namespace platform
