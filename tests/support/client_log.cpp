#include "support/client_log.h"

#include "client/core/log.h"

namespace testsupport {

namespace {

std::string LogText(const std::string& path) {
  std::string text = FromUtf16LeBytes(ReadFileBytes(path));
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
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++n;
  return n;
}

}  // namespace testsupport
