#pragma once
// The client's logs of a test ("client.log" and "userlog.log"), as UTF-8 text.
#include <string>

#include "support/temp_tree.h"

namespace testsupport {

// Opens the client's logs in the tree's folder for the lifetime of the object.
class ClientLog {
 public:
  explicit ClientLog(const TempTree& tree);
  ~ClientLog();
  ClientLog(const ClientLog&) = delete;
  ClientLog& operator=(const ClientLog&) = delete;
  // Everything written to "client.log" so far.
  std::string Text() const;
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  // How often fragment stands in "client.log".
  size_t Count(const std::string& fragment) const;
  // Everything written to "userlog.log" so far.
  std::string UserText() const;

 private:
  std::string path_;
  std::string userPath_;
};

}  // namespace testsupport
