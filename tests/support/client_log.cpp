/*
 * Gives tests the client's two log files as UTF-8 text. The constructor opens the logs in the
 * tree's folder and the destructor closes them, so reads in between see what the client has
 * written so far. Each read decodes the whole UTF-16LE file again.
 */
#include "support/client_log.h"

#include "client/core/log.h"

namespace testsupport {

namespace {

std::string LogText(const std::string& path) {
  std::string text = FromUtf16LeBytes(ReadFileBytes(path));
  // These three bytes are the byte-order mark once decoded to UTF-8; dropping it lets the first
  // line start with "[" for Lines.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // the file's byte-order mark
  return text;
}

}  // namespace

ClientLog::ClientLog(const TempTree& tree)
    : path_(tree.File("client.log")), userPath_(tree.File("userlog.log")) {
  OpenLogFiles(tree.path());
}

ClientLog::~ClientLog() { CloseLogFiles(); }

std::string ClientLog::Text() const { return LogText(path_); }

std::string ClientLog::UserText() const { return LogText(userPath_); }

size_t ClientLog::Count(const std::string& fragment) const {
  const std::string text = Text();
  size_t n = 0;
  // The search resumes after each match, so overlapping occurrences count once: "aa" in "aaaa"
  // counts 2, not 3.
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++n;
  return n;
}

std::vector<LogLine> ClientLog::Lines() const {
  const std::string text = Text();
  std::vector<LogLine> lines;
  // Only lines ended by CRLF are taken, so a half-written last line is left out.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const size_t levelEnd = text.find(']', start);
    const size_t timeEnd = levelEnd < end ? text.find(']', levelEnd + 1) : std::string::npos;
    // "[INFOR][12:00]hi" gives level "INFOR" and message "hi"; a line that does not start with
    // "[", or whose second "]" is missing before its CRLF, is skipped.
    if (text[start] != '[' || timeEnd >= end) continue;
    lines.push_back({text.substr(start + 1, levelEnd - start - 1), text.substr(timeEnd + 1, end - timeEnd - 1)});
  }
  return lines;
}

}  // namespace testsupport
