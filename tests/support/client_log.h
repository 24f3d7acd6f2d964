#pragma once
// The client's logs of a test ("client.log" and "userlog.log"), as UTF-8 text.
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace testsupport {

// One line of "client.log" ("[LEVEL][time]message"), without its time.
struct LogLine {
  std::string level;  // "ERROR", "INFOR", ...
  std::string message;
};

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
  // The complete lines of "client.log" so far, in order.
  std::vector<LogLine> Lines() const;
  // Everything written to "userlog.log" so far.
  std::string UserText() const;

 private:
  std::string path_;
  std::string userPath_;
};

}  // namespace testsupport
