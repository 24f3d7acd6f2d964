/*
 * Reads back a page file and pulls out the address from its meta refresh, undoing the five HTML
 * entities the attribute may hold; a file that grants any permission to group or others gives a
 * marker string instead of being parsed.
 */
#include "support/browser_page.h"

#include <sys/stat.h>

#include "support/temp_tree.h"

namespace testsupport {

std::string PageTarget(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  // 077 covers the group and other bits, so a mode of 0640 gives the marker and 0600 passes.
  if (st.st_mode & 077) return "<readable by others>";
  const std::string page = ReadFileBytes(path);
  const std::string refresh = "<meta http-equiv=\"refresh\" content=\"0;url=";
  const size_t start = page.find(refresh);
  if (start == std::string::npos) return "";
  const size_t from = start + refresh.size();
  const size_t end = page.find('"', from);
  if (end == std::string::npos) return "";
  const std::string escaped = page.substr(from, end - from);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    bool replaced = false;
    // Each position is tried against every entity; on a match one character is written and i skips
    // the rest of it, so "a&amp;b" becomes "a&b", while a lone "&" is copied as it is.
    for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
                                    {"&#39;", '\''}}) {
      const std::string e = entity;
      if (escaped.compare(i, e.size(), e) == 0) {
        out += c;
        i += e.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += escaped[i];
  }
  return out;
}

}  // namespace testsupport
