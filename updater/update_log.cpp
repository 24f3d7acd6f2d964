/*
 * Writes the updater's log lines to one file descriptor kept in logFd. UpdateLogOpen opens the
 * file and publishes the descriptor; until that happens, and after UpdateLogClose, every write is
 * silently dropped. UpdateLogWrite builds a combined format from the level word, the local time
 * and the caller's format, then formats it with the caller's arguments. The result goes to the
 * file as UTF-16LE and is synced to disk. A line whose format or result exceeds its UTF-16 limit
 * is discarded whole.
 */
#include "updater/update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/text.h"

namespace {

// -1 means logging is off. Close takes the descriptor with exchange, so only one caller ever
// closes a given descriptor.
std::atomic<int> logFd{-1};
// The longest path the log takes, in UTF-16 units; a longer one is cut.
constexpr size_t kPathUnits = 259;

const char* LevelWord(int level) {
  switch (level) {
    case kUpdateLogInfo:
      return "INFO";
    case kUpdateLogWarn:
      return "WARN";
    case kUpdateLogError:
      return "ERROR";
    case kUpdateLogUser:
      return "USER";
    default:
      return "DEBUG";
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Low byte first, two bytes per unit: 'A' (0x0041) becomes 41 00.
std::string Utf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The line's level and time, then the caller's format and CR LF.
std::string CombinedFormat(int level, const tm& local, int millisecond, const char* format) {
  // The longest prefix, with "ERROR" and a four-digit year, is 32 characters, well within the
  // buffer.
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[%s][%04d-%02d-%02d %02d:%02d:%02d %03d]", LevelWord(level),
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millisecond);
  return std::string(prefix) + format + "\r\n";
}

}  // namespace

void UpdateLogOpen(const std::string& path) {
  if (path.empty()) return;
  UpdateLogClose();
  std::u16string wide = platform::Utf8ToUtf16(path);
  // The cut is made in UTF-16 units and converted back, so the name that is opened is at most 259
  // units.
  if (wide.size() > kPathUnits) wide.resize(kPathUnits);
  const std::string cut = platform::Utf16ToUtf8(wide);
  // Not through a link: the log may lie in a temporary folder others can write to.
  const int fd = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  struct stat st {};
  // The byte-order mark goes only into an empty file, so reopening an existing log does not insert
  // a second mark mid-file.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) WriteAll(fd, "\xFF\xFE");
  logFd.store(fd);
}

void UpdateLogClose() {
  const int fd = logFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool UpdateLogFormatFits(int level, const char* format) {
  // The zeroed tm prints year 1900 and millisecond 000, the same widths as a real time, so the
  // length equals what UpdateLogWrite checks for that level.
  return format && platform::Utf16Length(CombinedFormat(level, tm{}, 0, format)) <= kUpdateLogFormatUnits;
}

void UpdateLogWrite(int level, const char* format, va_list args) {
  const int fd = logFd.load();
  if (fd < 0 || !format) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  // The prefix with the caller's format must fit the combined format's 127 units.
  const std::string combined = CombinedFormat(level, local, static_cast<int>(tv.tv_usec / 1000), format);
  if (platform::Utf16Length(combined) > kUpdateLogFormatUnits) return;

  va_list copy;
  // The counting call consumes the va_list, so it works on a copy and args stays usable for the
  // real formatting.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, combined.c_str(), copy);
  va_end(copy);
  if (needed < 0) return;
  // One extra byte for the zero that vsnprintf writes; it is trimmed off afterwards.
  std::string line(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), combined.c_str(), args);
  line.resize(static_cast<size_t>(needed));
  // A line too long is dropped whole, never cut.
  const std::u16string wide = platform::Utf8ToUtf16(line);
  if (wide.size() > kUpdateLogLineUnits) return;
  WriteAll(fd, Utf16LeBytes(wide));
  ::fdatasync(fd);
}

// Each wrapper brackets UpdateLogWrite with va_start and va_end; they differ only in the level
// passed.
void UpdateLogLevel(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UpdateLogWrite(level, format, args);
  va_end(args);
}

void UpdateLogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  UpdateLogWrite(kUpdateLogDebug, format, args);
  va_end(args);
}

void UpdateLogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  UpdateLogWrite(kUpdateLogInfo, format, args);
  va_end(args);
}

void UpdateLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  UpdateLogWrite(kUpdateLogError, format, args);
  va_end(args);
}
