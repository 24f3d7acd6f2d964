#pragma once
// A temporary folder for one test, removed with everything in it at the end.
#include <string>
#include <vector>

namespace testsupport {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  // The folder, with a trailing '/'.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// UTF-16LE bytes of a UTF-8 text, and back.
std::string Utf16LeBytes(const std::string& utf8);
std::string FromUtf16LeBytes(const std::string& bytes);

}  // namespace testsupport
