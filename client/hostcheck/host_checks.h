#pragma once
// The host checks: SecurityCheck applies the stored policy text to the host (the
// device line, then each policy line until one passes), RunSecurityChecks runs the
// checks a line demands, in a fixed order, into the SecurityCheckResult.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

constexpr size_t kCheckTextUnits = 256;    // each text of the result, terminator included
constexpr size_t kCheckFailureEntries = 512;
constexpr size_t kCheckShareEntries = 256;
constexpr size_t kFailureTextUnits = 20480;  // the failure text of the message box

struct NameFailure {
  std::string name;
  std::string state;  // "stop" / "running", or "no exist" / "exist"
};

struct RegistryFailure {
  std::string path;
  std::string kind;
  std::string expected;  // every ';' replaced by '!'
  uint32_t failureKind = 0;  // 0: a must-match rule did not match; 1: a must-not-match rule matched
};

struct SecurityCheckResult {
  struct {
    uint32_t enabled = 0, passed = 0;
    uint32_t failed = 0;  // no product, or definitions too old
    std::string productName, productVersion, definitionDate;
  } antivirus;
  struct StateCheck {
    uint32_t enabled = 0, passed = 0;
    std::string stateText, verdictText;
  } guest, remoteDesktop, loginPassword, screenSaverPassword;
  struct NameCheck {
    uint32_t enabled = 0, passed = 0;
    uint32_t listedCount = 0;            // required plus prohibited names of the line
    std::vector<NameFailure> failures;   // at most kCheckFailureEntries
  } services, processes;
  struct {
    uint32_t enabled = 0, passed = 0;
    uint32_t shareCount = 0;
    std::vector<std::string> shareNames;  // at most kCheckShareEntries
  } shares;
  struct {
    uint32_t enabled = 0, passed = 0;
    uint32_t failureCount = 0;
    std::vector<RegistryFailure> failures;
  } registry;
  NameCheck files;
};

extern SecurityCheckResult securityCheckResult;

// The clock of the checks (seconds since 1970); tests fix it.
extern time_t (*hostCheckClock)();

// 1 when a policy line passed or the text has no policy line, else 0. report (4096
// bytes) receives the result mask text of the last line checked. When every line
// fails, the failure text of the last one is shown in the security-check box.
uint32_t SecurityCheck(std::span<char> report);

uint32_t RunSecurityChecks();

void CheckVirus();
void CheckGuest();
void CheckDesktop();
void CheckLoginPsw();
void CheckScreenPsw();
void CheckShareDoc();
void CheckService();
void CheckProcess();
void CheckReg();
void CheckFile();

// The dates the antivirus detectors write, read in one fixed order whatever the
// user's locale: month/day/year ("05/17/2012", "5/17/12"), or year/month/day when the
// first field has four digits ("2012/05/17", "2012-05-17"), with '/', '-' or '.'
// between the fields, then optionally a time "H:M" or "H:M:S". A two-digit year is
// 2000 to 2029 for 00 to 29, else 1930 to 1999. 1 with the local time in *out; 0 when
// the text is no date, a field is out of range, the year is before 1900, or the local
// time cannot represent it.
uint32_t ParseDateTimeString(std::string_view text, time_t* out);

// The text cut to at most units UTF-16 units (the report's fixed fields), never
// in the middle of a character.
std::string CutToUnits(std::string_view text, size_t units);

// A calendar date and time that exists (no 30 February, no month 13), from 1900 on.
bool ValidCalendarTime(int year, int month, int day, int hour, int minute, int second);
// That calendar date and time in local time, the daylight-saving rule left to the
// system; none when it is no valid calendar time or local time cannot represent it.
std::optional<time_t> LocalCalendarTime(int year, int month, int day, int hour, int minute, int second);
// A time as local time in a strftime pattern; "" when it cannot be.
std::string FormatLocalTime(time_t t, const char* pattern);

uint32_t IsLoginPasswordSet();
uint32_t CheckScreenSaverSecure();
uint32_t IsProcessRunning(std::string_view name);
uint32_t CheckRegistryValue(std::string_view path, std::string_view kind, std::string_view expected);
std::optional<platform::Hive> RegRootKeyFromName(std::string_view name);
// The value's data followed by a zero character (two zero bytes); none when the
// value is missing or empty. type receives its type.
std::optional<std::vector<uint8_t>> RegQueryValueAlloc(platform::Hive root, std::string_view subkey,
                                                       std::string_view valueName, uint32_t* type);
