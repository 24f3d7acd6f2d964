/*
 * Builds an XDG desktop entry that starts the program through pkexec and places it in
 * AutostartFolder(). Text and paths are all built in the calling process. DoAsDesktopUser then
 * runs the folder creation and file replacement, or the unlink, as the desktop user, and its code
 * 0 means success.
 */
#include "platform/autostart_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop_user.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr const char* kElevatedStart = "pkexec";
constexpr mode_t kNewFolderMode = 0700;
constexpr mode_t kEntryMode = 0644;

// A word of the Exec key: quoted, with the characters the desktop entry format
// reserves inside quotes escaped, then the backslashes of that escaped again for the
// string value; '%' starts a field code and is doubled.
std::string ExecWord(const std::string& word) {
  // Traces word a"b% to "a\"b%" after the first pass, then to "a\\"b%%" after the second.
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

std::string OneLine(const std::string& text) {
  std::string out;
  // Carriage returns and newlines become spaces, so the name cannot end the Name key and start
  // another.
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string AutostartFolder() {
  // A relative or empty XDG_CONFIG_HOME is ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/autostart";
  const std::string home = FindDesktopUser().home;
  return home.empty() ? home : home + "/.config/autostart";
}

std::vector<std::string> AutostartCommand(const std::string& program) { return {kElevatedStart, program}; }

bool WriteAutostartEntry(const std::string& name, const std::string& displayName,
                         const std::string& program) {
  const std::string folder = AutostartFolder();
  if (folder.empty()) return false;
  std::string exec;
  // Words are joined with single spaces, giving pkexec and the quoted program path.
  for (const std::string& word : AutostartCommand(program)) exec += (exec.empty() ? "" : " ") + ExecWord(word);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + OneLine(displayName) + "\nExec=" + exec +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const std::string path = folder + "/" + name + ".desktop";
  // Made here: the child allocates nothing.
  std::string temporary = path + ".XXXXXX";
  UserWorkResult r = DoAsDesktopUser([&](UserReply&) {
    // Folders get mode 0700 and the entry 0644. Either step failing makes the code 1.
    return MakeFolderChain(folder, kNewFolderMode) && ReplaceFile(temporary, path, entry, kEntryMode) ? 0 : 1;
  });
  return r.code == 0;
}

bool RemoveAutostartEntry(const std::string& name) {
  const std::string folder = AutostartFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + name + ".desktop";
  // A missing entry (ENOENT) counts as removed.
  UserWorkResult r = DoAsDesktopUser([&](UserReply&) { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : 1; });
  return r.code == 0;
}

}  // namespace platform
