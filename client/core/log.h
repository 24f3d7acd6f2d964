#pragma once
// The client's two logs: "client.log" (ERROR, INFOR) and "userlog.log" (USER), both
// UTF-16LE in the program folder. Formats are printf-style UTF-8 (%s takes a UTF-8
// text); the written line is UTF-16LE. A line that does not fit its limits is dropped.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/shown_text.h"

enum LogLevel { LOG_ERROR = 0, LOG_INFOR = 1, LOG_USER = 2 };

constexpr const char* kClientLogFileName = "client.log";
constexpr const char* kUserLogFileName = "userlog.log";

// Opens "<folder>client.log" and "<folder>userlog.log" for appending (BOM on an empty
// file). A file that cannot be opened makes its level do nothing. A log that cannot be
// opened, or later loses a line it could not write, is told on standard error once
// (until the logs are opened again), with its path and the system's text.
void OpenLogFiles(const std::string& folder);
void CloseLogFiles();
// Whether "client.log" is open and has taken every line so far: where it does not, the
// terminal does not send the user there to learn why.
bool ClientLogWorks();

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogUser(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLog(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Whether a line of that level is ever written with this format: the line's level and
// time with the format must fit the log's format buffer of 128 UTF-16 units (127 and
// the zero), else the line is dropped, whatever its arguments.
bool LogFormatFits(int level, const char* format);

// Text that another party controls (the gateway's, a user's) goes into a line through
// LogSafeText (platform/shown_text.h): escaped, within its line and its size.
using platform::LogSafeText;

// Lets one line through per interval, for failures that can repeat with every packet:
// they are logged while they last, without a line per packet. Thread-safe.
class LogRateLimit {
 public:
  bool Allow(uint32_t intervalMs);

 private:
  std::atomic<uint64_t> nextMs_{0};
};

// For a fatal-signal handler, which may only make async-signal-safe calls: one INFOR
// line of ASCII text followed by a decimal number, its time converted with the offset
// from UTC that the last line (or the opening of the logs) found.
void LogInfoFromSignalHandler(const char* text, long number);

// A moment's local date and time, found with async-signal-safe calls only (the offset
// from UTC is the one the last line, or the opening of the logs, found).
struct LogTime {
  int year, month, day, hour, minute, second, millisecond;
};
LogTime LocalTimeFromSignalHandler(const timespec& now);

// Where the time of a line comes from (local wall-clock time by default); tests fix it
// to check the written fields. nullptr restores the default.
using LogTimeSource = void (*)(timespec* now);
void SetLogTimeSource(LogTimeSource source);
