#pragma once
// The client's error and info log of a test, as UTF-8 text.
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

 private:
  std::string path_;
};

}  // namespace testsupport
