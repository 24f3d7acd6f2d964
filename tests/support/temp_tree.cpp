/*
 * Gives each test its own folder, made by mkdtemp under the system's temporary directory and
 * removed with everything in it when the TempTree goes. It also holds helpers that read, write and
 * test files and that turn UTF-8 text into UTF-16LE bytes and back.
 */
#include "support/temp_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/text.h"

namespace testsupport {

TempTree::TempTree() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/corvane-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl becomes the real folder's path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
}

TempTree::~TempTree() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  // Plain reads: a file of /proc whose process ended while it was read fails with
  // ESRCH, which the standard streams would throw.
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or any read error but EINTR, ends the loop. What was read so far is returned;
    // an unopenable file gives an empty string.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Utf16LeBytes(const std::string& utf8) {
  std::u16string u = platform::Utf8ToUtf16(utf8);
  std::string out;
  for (char16_t c : u) {
    // Low byte first: 'A' (0x0041) becomes the bytes 0x41, 0x00.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::string FromUtf16LeBytes(const std::string& bytes) {
  std::u16string u;
  // An odd trailing byte is dropped: five bytes give two code units.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8));
  return platform::Utf16ToUtf8(u);
}

}  // namespace testsupport
