#include "client/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/signal_safe_text.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/whole_file.h"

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
// A log that could not be opened, or lost a line, is told on standard error once per
// opening; the terminal then names it as the place that says why no longer.
std::atomic<bool> clientLogFailed{false};
std::atomic<bool> userLogFailed{false};
std::mutex logPathsLock;
std::string clientLogPath, userLogPath;
std::atomic<LogTimeSource> timeSource{nullptr};
// The local time's offset from UTC in seconds, as last seen outside a signal handler.
std::atomic<long> utcOffsetSeconds{0};

constexpr long kSecondsPerDay = 86400;

void RememberUtcOffset(time_t at) {
  tm local{};
  if (::localtime_r(&at, &local)) utcOffsetSeconds.store(local.tm_gmtoff);
}

void Now(timespec* now) {
  if (LogTimeSource source = timeSource.load())
    source(now);
  else
    ::clock_gettime(CLOCK_REALTIME, now);
}

// Whole lines: UTF-16LE bytes, one write, on disk before the caller goes on. false
// (errno set) when the line did not reach the file whole.
bool WriteLine(int fd, const char16_t* line, size_t units) {
  // Little-endian on disk whatever the host order.
  unsigned char bytes[kLineBufferUnits * 2];
  for (size_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(line[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(line[i] >> 8);
  }
  // One write per line: lines of different threads never mix inside a line.
  const ssize_t written = ::write(fd, bytes, units * 2);
  // A short write is a full disk's.
  const int error = written < 0 ? errno : ENOSPC;
  // The line is on disk before the caller goes on, so a crash keeps it.
  ::fdatasync(fd);
  if (written >= 0 && static_cast<size_t>(written) == units * 2) return true;
  errno = error;
  return false;
}

// Tells the person at the terminal, once, that a log is lost from here on.
void TellLogFailure(int level, const char* what, int error) {
  std::atomic<bool>& failed = level == LOG_USER ? userLogFailed : clientLogFailed;
  if (failed.exchange(true)) return;
  std::string path;
  {
    std::lock_guard g(logPathsLock);
    path = level == LOG_USER ? userLogPath : clientLogPath;
  }
  platform::TerminalLine(std::string("cannot ") + what + " the log " + path + ": " + platform::ErrorText(error) +
                         "; its lines are lost");
}

// The lines carry the session id: a log stays readable by its owner only.
constexpr mode_t kLogFileMode = 0600;

// A log that others could read (or that has another owner or a second name) becomes a
// new owner-only file with the same bytes first: whoever opened the old one while it
// was readable to them reads none of the lines that follow. Never read through a link.
void MakePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1) return;
  std::string bytes;
  if (!S_ISREG(st.st_mode) || !platform::ReadWholeFile(path, bytes)) bytes.clear();
  platform::WritePrivateFileAtomically(path, bytes, kLogFileMode);
}

// The log's descriptor, or -1 with the error number in *error.
int OpenOne(const std::string& path, int* error) {
  MakePrivate(path);
  // Appending keeps each line one write at the file's end even when several threads
  // (or a second process) write the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  *error = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    if (::write(fd, kBom, sizeof kBom) != static_cast<ssize_t>(sizeof kBom)) *error = errno ? errno : ENOSPC;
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

// The line's level and time, "[ERROR][2026-03-04 05:06:07 007]": its length, or -1.
constexpr size_t kPrefixBytes = 64;
int FormatPrefix(char (&prefix)[kPrefixBytes], int level, const tm& local, int millisecond) {
  const int n = std::snprintf(prefix, sizeof prefix, "[%s][%04d-%02d-%02d %02d:%02d:%02d %03d]", kLevelWords[level],
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, millisecond);
  return n > 0 && static_cast<size_t>(n) < sizeof prefix ? n : -1;
}

// Whether the combined format, the prefix (ASCII), the caller's format and CR LF, fits
// its buffer beside the zero.
bool CombinedFormatFits(size_t prefixUnits, const char* format) {
  return prefixUnits + platform::Utf16Length(format) + 2 <= kFormatBufferUnits - 1;
}

}  // namespace

bool LogFormatFits(int level, const char* format) {
  if (level < LOG_ERROR || level > LOG_USER || format == nullptr) return false;
  // Every time of a four-digit year gives a prefix of the same length.
  char prefix[kPrefixBytes];
  const int prefixLen = FormatPrefix(prefix, level, tm{}, 0);
  return prefixLen >= 0 && CombinedFormatFits(static_cast<size_t>(prefixLen), format);
}

void OpenLogFiles(const std::string& folder) {
  CloseLogFiles();
  RememberUtcOffset(std::time(nullptr));
  const std::string clientPath = folder + kClientLogFileName;
  const std::string userPath = folder + kUserLogFileName;
  {
    std::lock_guard g(logPathsLock);
    clientLogPath = clientPath;
    userLogPath = userPath;
  }
  clientLogFailed.store(false);
  userLogFailed.store(false);
  int clientError = 0, userError = 0;
  clientLogFd.store(OpenOne(clientPath, &clientError));
  userLogFd.store(OpenOne(userPath, &userError));
  const char* clientWhat = clientLogFd.load() < 0 ? "open" : "write";
  const char* userWhat = userLogFd.load() < 0 ? "open" : "write";
  // A folder that takes no file (read-only, missing) fails both alike: one line says so.
  if (clientError != 0 && clientError == userError && std::string_view(clientWhat) == userWhat) {
    clientLogFailed.store(true);
    userLogFailed.store(true);
    platform::TerminalLine(std::string("cannot ") + clientWhat + " the logs " + clientPath + " and " + userPath +
                           ": " + platform::ErrorText(clientError) + "; their lines are lost");
    return;
  }
  if (clientError != 0) TellLogFailure(LOG_INFOR, clientWhat, clientError);
  if (userError != 0) TellLogFailure(LOG_USER, userWhat, userError);
}

bool ClientLogWorks() { return clientLogFd.load() >= 0 && !clientLogFailed.load(); }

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
  Now(&now);
  tm local{};
  time_t secs = now.tv_sec;
  ::localtime_r(&secs, &local);
  utcOffsetSeconds.store(local.tm_gmtoff);

  char prefix[kPrefixBytes];
  const int prefixLen = FormatPrefix(prefix, level, local, static_cast<int>(now.tv_nsec / 1000000));
  if (prefixLen < 0 || !CombinedFormatFits(static_cast<size_t>(prefixLen), format)) return;

  char message[kNarrowLineBytes];
  int messageLen = std::vsnprintf(message, sizeof message, format, args);
  if (messageLen < 0 || static_cast<size_t>(messageLen) >= sizeof message) return;

  char16_t line[kLineBufferUnits];
  size_t used = 0;
  const size_t capacity = kLineBufferUnits - 1;
  if (!AppendUtf16(prefix, static_cast<size_t>(prefixLen), line, used, capacity)) return;
  if (!AppendUtf16(message, static_cast<size_t>(messageLen), line, used, capacity)) return;
  if (!AppendUtf16("\r\n", 2, line, used, capacity)) return;

  if (!WriteLine(fd, line, used)) TellLogFailure(level, "write", errno);
}

bool LogRateLimit::Allow(uint32_t intervalMs) {
  const uint64_t now = platform::TickCount64();
  uint64_t next = nextMs_.load();
  do {
    if (now < next) return false;
  } while (!nextMs_.compare_exchange_weak(next, now + intervalMs));
  return true;
}

LogTime LocalTimeFromSignalHandler(const timespec& now) {
  const long long local = static_cast<long long>(now.tv_sec) + utcOffsetSeconds.load();
  long long days = local / kSecondsPerDay;
  long long secondOfDay = local % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar), counted in
  // 400-year eras that start on 0000-03-01.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long dayOfEra = z - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
  LogTime t{};
  t.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  t.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(secondOfDay / 3600);
  t.minute = static_cast<int>(secondOfDay / 60 % 60);
  t.second = static_cast<int>(secondOfDay % 60);
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

void LogInfoFromSignalHandler(const char* text, long number) {
  const int fd = clientLogFd.load();
  if (fd < 0 || text == nullptr) return;
  timespec now{};
  Now(&now);
  const LogTime t = LocalTimeFromSignalHandler(now);
  platform::SignalSafeText narrow;
  narrow.Append("[").Append(kLevelWords[LOG_INFOR]).Append("][");
  narrow.AppendDecimal(t.year, 4).Append("-").AppendDecimal(t.month, 2).Append("-").AppendDecimal(t.day, 2);
  narrow.Append(" ").AppendDecimal(t.hour, 2).Append(":").AppendDecimal(t.minute, 2).Append(":");
  narrow.AppendDecimal(t.second, 2).Append(" ").AppendDecimal(t.millisecond, 3).Append("]");
  narrow.Append(text).AppendDecimal(number).Append("\r\n");
  // ASCII only: one unit per byte.
  char16_t line[kLineBufferUnits];
  size_t used = 0;
  for (char c : narrow.view()) {
    if (used == kLineBufferUnits) break;
    line[used++] = static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  (void)WriteLine(fd, line, used);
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
