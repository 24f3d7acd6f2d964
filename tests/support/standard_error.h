#pragma once
// Standard error of the test process into a file while an object lives: what the code
// under test tells the person at the terminal.
#include <string>
#include <vector>

namespace testsupport {

class StandardErrorTo {
 public:
  explicit StandardErrorTo(const std::string& file);
  ~StandardErrorTo();
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;

 private:
  int saved_;
};

// The lines of such a file without their "<program name>: " (platform::TerminalLine).
std::vector<std::string> TerminalTexts(const std::string& file);

}  // namespace testsupport
