#include "support/client_log.h"

#include "client/core/log.h"

namespace testsupport {

ClientLog::ClientLog(const TempTree& tree) : path_(tree.File("client.log")) { OpenLogFiles(tree.path()); }

ClientLog::~ClientLog() { CloseLogFiles(); }

std::string ClientLog::Text() const {
  std::string text = FromUtf16LeBytes(ReadFileBytes(path_));
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // the file's byte-order mark
  return text;
}

}  // namespace testsupport
