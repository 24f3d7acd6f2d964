#include "client/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/text.h"

namespace {

// The combined format (level, time and the caller's format) must fit a 128-unit
// buffer, the formatted line a 1024-unit one; both keep a unit for the zero.
constexpr size_t kFormatBufferUnits = 128;
constexpr size_t kLineBufferUnits = 1024;
// A UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair four for two units),
// so a message that needs more bytes than this cannot fit the line buffer.
constexpr size_t kNarrowLineBytes = kLineBufferUnits * 3 + 4;

constexpr const char* kLevelWords[] = {"ERROR", "INFOR", "USER"};

std::atomic<int> clientLogFd{-1};
std::atomic<int> userLogFd{-1};
std::atomic<LogTimeSource> timeSource{nullptr};

int OpenOne(const std::string& path) {
  // Appending keeps each line one write at the file's end even when several threads
  // (or a second process) write the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    (void)!::write(fd, kBom, sizeof kBom);
  }
  return fd;
}

// Appends the UTF-16LE form of s to out; false when it would pass capacity units.
bool AppendUtf16(const char* s, size_t n, char16_t* out, size_t& used, size_t capacity) {
  const std::string_view text(s, n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = platform::NextCodePoint(text, &i);
    if (cp >= 0x10000) {
      if (used + 2 > capacity) return false;
      cp -= 0x10000;
      out[used++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[used++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (used + 1 > capacity) return false;
      out[used++] = static_cast<char16_t>(cp);
    }
  }
  return true;
}

}  // namespace

void OpenLogFiles(const std::string& folder) {
  CloseLogFiles();
  clientLogFd.store(OpenOne(folder + kClientLogFileName));
  userLogFd.store(OpenOne(folder + kUserLogFileName));
}

void SetLogTimeSource(LogTimeSource source) { timeSource.store(source); }

void CloseLogFiles() {
  int fd = clientLogFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  fd = userLogFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void WriteLog(int level, const char* format, va_list args) {
  if (level < LOG_ERROR || level > LOG_USER || format == nullptr) return;
  int fd = (level == LOG_USER ? userLogFd : clientLogFd).load();
  if (fd < 0) return;

  timespec now{};
  if (LogTimeSource source = timeSource.load())
    source(&now);
  else
    ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t secs = now.tv_sec;
  ::localtime_r(&secs, &local);

  char prefix[64];
  int prefixLen = std::snprintf(prefix, sizeof prefix, "[%s][%04d-%02d-%02d %02d:%02d:%02d %03d]",
                                kLevelWords[level], local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<int>(now.tv_nsec / 1000000));
  if (prefixLen <= 0 || static_cast<size_t>(prefixLen) >= sizeof prefix) return;

  // The combined format is the prefix, the caller's format and CR LF.
  size_t formatLen = std::strlen(format);
  size_t combinedUnits = static_cast<size_t>(prefixLen) + platform::Utf16Length(std::string_view(format, formatLen)) + 2;
  if (combinedUnits > kFormatBufferUnits - 1) return;

  char message[kNarrowLineBytes];
  int messageLen = std::vsnprintf(message, sizeof message, format, args);
  if (messageLen < 0 || static_cast<size_t>(messageLen) >= sizeof message) return;

  char16_t line[kLineBufferUnits];
  size_t used = 0;
  const size_t capacity = kLineBufferUnits - 1;
  if (!AppendUtf16(prefix, static_cast<size_t>(prefixLen), line, used, capacity)) return;
  if (!AppendUtf16(message, static_cast<size_t>(messageLen), line, used, capacity)) return;
  if (!AppendUtf16("\r\n", 2, line, used, capacity)) return;

  // Little-endian on disk whatever the host order.
  unsigned char bytes[kLineBufferUnits * 2];
  for (size_t i = 0; i < used; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(line[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(line[i] >> 8);
  }
  // One write per line: lines of different threads never mix inside a line.
  (void)!::write(fd, bytes, used * 2);
  // The line is on disk before the caller goes on, so a crash keeps it.
  ::fdatasync(fd);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(LOG_ERROR, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(LOG_INFOR, format, args);
  va_end(args);
}

void LogUser(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(LOG_USER, format, args);
  va_end(args);
}
