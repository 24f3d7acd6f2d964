#pragma once
// "update.log": the updater's own log, UTF-16LE lines in the client's line format with
// five level words, opened once beside the program and flushed after every line.
#include <cstdarg>
#include <string>

#include "platform/shown_text.h"

constexpr int kUpdateLogDebug = 1;
constexpr int kUpdateLogInfo = 2;
constexpr int kUpdateLogWarn = 3;
constexpr int kUpdateLogError = 4;
constexpr int kUpdateLogUser = 5;

// The limits of a line, in UTF-16 units: the prefix with the caller's format, and the
// formatted line (terminating zero not counted).
constexpr size_t kUpdateLogFormatUnits = 127;
constexpr size_t kUpdateLogLineUnits = 1023;
// What a line holds at most of a text the gateway or a user wrote (the update
// description's paths and versions, a command line, a box), passed through
// platform::LogSafeText: with the line's own words it stays within kUpdateLogLineUnits.
constexpr size_t kLoggedCaptionBytes = 128;
constexpr size_t kLoggedTextBytes = 768;

// Opens (creating when missing, appending) the log; a new file first gets FF FE. An
// empty path does nothing; a file that cannot be opened leaves logging off.
void UpdateLogOpen(const std::string& path);
// Closes the log (tests; the program keeps it open until it ends).
void UpdateLogClose();

void UpdateLogWrite(int level, const char* format, va_list args);
// Whether a line of that level is ever written with this format: with the line's level
// and time it must fit kUpdateLogFormatUnits (a four-digit year), else it is dropped.
bool UpdateLogFormatFits(int level, const char* format);
void UpdateLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void UpdateLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void UpdateLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Any level, for the words the updater itself does not write.
void UpdateLogLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
