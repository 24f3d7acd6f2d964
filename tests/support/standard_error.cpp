/*
 * Sends fd 2 to a file while the object lives, then puts the saved descriptor back, and reads the
 * file's lines without their prefix.
 */
#include "support/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace testsupport {

StandardErrorTo::StandardErrorTo(const std::string& file) : saved_(::dup(STDERR_FILENO)) {
  // If the file cannot be opened, standard error stays as it was. The dup2 copy on fd 2 is not
  // close-on-exec, so started programs write to the file too.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

StandardErrorTo::~StandardErrorTo() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::vector<std::string> TerminalTexts(const std::string& file) {
  std::vector<std::string> texts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Only the first ": " is cut: "prog: cannot open x: denied" gives "cannot open x: denied". A
    // line without ": " is kept whole.
    const size_t colon = line.find(": ");
    texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return texts;
}

}  // namespace testsupport
