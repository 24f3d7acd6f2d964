#include "platform/autostart_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

constexpr const char* kElevatedStart = "pkexec";
// What a graphical program needs from the session, and pkexec does not pass on.
constexpr const char* kSessionVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                             "XDG_RUNTIME_DIR"};

std::string Folder(DesktopUser* user) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    *user = {};
    return std::string(config) + "/autostart";
  }
  *user = FindDesktopUser();
  if (user->home.empty()) return {};
  return user->home + "/.config/autostart";
}

// Creates dir and its missing parents; the ones it creates go to the user.
bool MakeFolders(const std::string& dir, const DesktopUser& user) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(dir.substr(0, slash), user)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (user.other) (void)!::chown(dir.c_str(), user.uid, user.gid);
  return true;
}

// A word of the Exec key: quoted, with the characters the desktop entry format
// reserves inside quotes escaped, then the backslashes of that escaped again for the
// string value; '%' starts a field code and is doubled.
std::string ExecWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

// A word for sh: single-quoted, with each ' written as '\''.
std::string ShellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string AutostartFolder() {
  DesktopUser user;
  return Folder(&user);
}

std::vector<std::string> AutostartCommand(const std::string& program) {
  std::string script = std::string("exec ") + kElevatedStart + " env";
  for (const char* name : kSessionVariables) script += std::string(" ") + name + "=\"$" + name + "\"";
  script += " " + ShellWord(program);
  return {"sh", "-c", script};
}

bool WriteAutostartEntry(const std::string& name, const std::string& displayName,
                         const std::string& program) {
  DesktopUser user;
  std::string folder = Folder(&user);
  if (folder.empty() || !MakeFolders(folder, user)) return false;
  std::string exec;
  for (const std::string& word : AutostartCommand(program)) exec += (exec.empty() ? "" : " ") + ExecWord(word);
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + OneLine(displayName) + "\nExec=" + exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::string path = folder + "/" + name + ".desktop";
  if (!WriteFileAtomically(path, entry)) return false;
  if (user.other) (void)!::chown(path.c_str(), user.uid, user.gid);
  return true;
}

bool RemoveAutostartEntry(const std::string& name) {
  std::string folder = AutostartFolder();
  if (folder.empty()) return false;
  std::string path = folder + "/" + name + ".desktop";
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
