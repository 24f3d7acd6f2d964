/*
 * Builds the share list by reading smb.conf line by line and keeping one Section for the header
 * seen last. Continued lines are joined first, and comment and blank lines are skipped. A key line
 * sets the path, printable or available flag of the current section, and a later key overwrites an
 * earlier one. Finish turns each section into a ShareInfo when the next header starts and again at
 * the end of the file, and IPC$ is added last.
 */
#include "platform/shares.h"

#include <unistd.h>

#include <string_view>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

// Returned when the file exists but cannot be read.
constexpr uint32_t kAccessDenied = 5;

// The trailing '\r' is dropped too, so lines that end in CRLF read the same as those that end in
// LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parameter names ignore case, blanks and underscores: "print ok" is "printok".
std::string ParameterName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    // Only ASCII letters are lowered; other bytes pass as they are.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Anything else, "no" and an empty value included, counts as false.
bool Yes(std::string_view v) {
  return EqualsIgnoreCase(v, "yes") || EqualsIgnoreCase(v, "true") || v == "1" ||
         EqualsIgnoreCase(v, "on");
}

// The section being read. Until its own key says otherwise, a share is available and is not
// printable.
struct Section {
  std::string name;
  std::string path;
  bool printable = false;
  bool available = true;
};

// Lines before the first header fill an unnamed section, which is skipped here. A printable flag
// wins over a path, so a printable section that has a path is still a print queue. For example,
// [homes] without a path is a disk share.
void Finish(const Section& s, std::vector<ShareInfo>* shares) {
  if (s.name.empty() || EqualsIgnoreCase(s.name, "global") || !s.available) return;
  ShareInfo share;
  share.name = s.name;
  share.path = s.path;
  if (s.printable || EqualsIgnoreCase(s.name, "printers"))
    share.type = STYPE_PRINTQ;
  else if (!s.path.empty() || EqualsIgnoreCase(s.name, "homes"))
    share.type = STYPE_DISKTREE;
  else
    share.type = STYPE_DEVICE;
  shares->push_back(std::move(share));
}

}  // namespace

uint32_t NetShareEnum(std::vector<ShareInfo>* shares) {
  // Cleared first, so an error leaves no shares behind.
  shares->clear();
  const std::string file = EtcRoot() + "/samba/smb.conf";
  // A missing file means no share service, and it is checked apart from a file that cannot be
  // read.
  if (::access(file.c_str(), F_OK) != 0) return NERR_ServerNotStarted;
  std::string text;
  if (!ReadWholeFile(file, text)) return kAccessDenied;

  Section current;
  std::string_view rest = text;
  std::string pending;  // a line continued with a trailing backslash
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view piece = Trim(raw);
    // The backslash is dropped, and the next line's trimmed text is joined on directly, so the
    // blanks at the join are lost.
    if (!piece.empty() && piece.back() == '\\') {
      pending.append(piece.substr(0, piece.size() - 1));
      continue;
    }
    pending.append(piece);
    // The moved-from string is cleared so that the next line starts with no pending text.
    std::string line = std::move(pending);
    pending.clear();
    std::string_view l = Trim(line);
    // A comment sign counts only at the start of the joined line; a '#' later on stays part of the
    // value.
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      Finish(current, shares);
      current = Section{};
      size_t close = l.find(']');
      // The name runs up to the first ']', or to the end of the line when there is none, and is
      // trimmed: "[ data ]" gives "data".
      current.name = std::string(Trim(l.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      continue;
    }
    size_t eq = l.find('=');
    // Lines with no '=' are ignored.
    if (eq == std::string_view::npos) continue;
    const std::string key = ParameterName(l.substr(0, eq));
    const std::string_view value = Trim(l.substr(eq + 1));
    // Keys not named here are ignored.
    if (key == "path" || key == "directory")
      current.path = std::string(value);
    else if (key == "printable" || key == "printok")
      current.printable = Yes(value);
    else if (key == "available")
      current.available = Yes(value);
  }
  // The last section has no header after it, so it is finished here.
  Finish(current, shares);
  // IPC$ is added even when the file lists no sections.
  shares->push_back(ShareInfo{"IPC$", STYPE_IPC | STYPE_SPECIAL, {}});
  return 0;
}

}  // namespace platform
