/*
 * Runs the host checks that a policy demands and records their outcome in securityCheckResult.
 * SecurityCheck reads the stored policy text. It first applies the device line through
 * SetDeviceControlMask and SetDeviceState. Then, for each later line in turn, it resets
 * securityPolicy and the result, lets ParseSecurityPolicyLine fill the policy, runs
 * RunSecurityChecks and asks BuildSecurityCheckReport whether the line passed. RunSecurityChecks
 * calls a check only when the line asks for it, and each check writes its own part of
 * securityCheckResult, reading accounts, registry, services, processes, shares and files through
 * the platform layer. Antivirus definition dates are parsed in a fixed order and compared with
 * hostCheckClock.
 */
#include "client/hostcheck/host_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/hostcheck/antivirus.h"
#include "client/hostcheck/check_report.h"
#include "client/hostcheck/device_control.h"
#include "client/hostcheck/security_policy.h"
#include "platform/accounts.h"
#include "platform/process_status.h"
#include "platform/service_control.h"
#include "platform/shares.h"
#include "platform/text.h"
#include "resources/strings.h"

// Shared by every check and by the report builder; SecurityCheck and ResetSecurityPolicy replace
// it with a default value, so each enabled, passed and count field starts at zero.
SecurityCheckResult securityCheckResult;

namespace {

// The default of hostCheckClock.
time_t SystemClock() { return std::time(nullptr); }

constexpr uint32_t kCheckingString = 2048;
constexpr std::u16string_view kLineEnd = u"\r\n";
constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kGuestAccount = "Guest";
constexpr const char* kTerminalServerKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
constexpr const char* kDenyConnectionsValue = "fDenyTSConnections";
constexpr const char* kDesktopKeySuffix = "\\Control Panel\\Desktop";
constexpr const char* kScreenSaverSecureValue = "ScreenSaverIsSecure";
constexpr size_t kScreenSaverValueBytes = 32;
// The per-user hive is listed beside its classes hive, whose name is this much longer.
constexpr size_t kClassesSuffixUnits = 8;
constexpr std::string_view kProgramSuffix = ".exe";

// A text of the result: at most kCheckTextUnits - 1 UTF-16 units.
std::string ResultText(std::string_view text) { return CutToUnits(text, kCheckTextUnits - 1); }

// One flag picks both the state word and the verdict word, so callers pass the pair in
// pass-then-fail order, as CheckGuest does with "disable" and "enable".
void Verdict(SecurityCheckResult::StateCheck& check, bool passed, const char* passText,
             const char* failText) {
  check.passed = passed ? 1 : 0;
  check.stateText = passed ? passText : failText;
  check.verdictText = passed ? "ok" : "failed";
}

// Any failure clears passed, but only the first kCheckFailureEntries are kept: with 600 failing
// names, passed is 0 and 512 entries are listed.
void AddFailure(SecurityCheckResult::NameCheck& check, const std::string& name, const char* state) {
  check.passed = 0;
  if (check.failures.size() < kCheckFailureEntries) check.failures.push_back({ResultText(name), state});
}

// Walks index i over both lists together: required entry i, then prohibited entry i.
template <typename F>
void ForEachListed(const PolicyNameList& required, const PolicyNameList& prohibited,
                   SecurityCheckResult::NameCheck& check, F test) {
  // Starts as passed; only a test that calls AddFailure clears it. The loop runs to the combined
  // count and tests each list only where it has entry i. With 3 required names and 1 prohibited
  // name, the order is required 0, prohibited 0, required 1, required 2. Empty names are never
  // tested.
  check.passed = 1;
  check.listedCount = required.count() + prohibited.count();
  for (size_t i = 0; i < check.listedCount; ++i) {
    if (i < required.names.size() && !required.names[i].empty()) test(required.names[i], true);
    if (i < prohibited.names.size() && !prohibited.names[i].empty()) test(prohibited.names[i], false);
  }
}

// ---- ParseDateTimeString ----

struct Number {
  int value = 0;
  int digits = 0;
};

// Reads at most five digits, so value stays well inside int. It fails when no digit is read or a
// sixth digit follows, so "123456" is rejected rather than split.
bool ReadNumber(std::string_view s, size_t* at, Number* n) {
  n->value = 0;
  n->digits = 0;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9' && n->digits < 5) {
    n->value = n->value * 10 + (s[*at] - '0');
    ++n->digits;
    ++*at;
  }
  return n->digits > 0 && !(*at < s.size() && s[*at] >= '0' && s[*at] <= '9');
}

bool IsDateSeparator(char c) { return c == '/' || c == '-' || c == '.'; }

}  // namespace

time_t (*hostCheckClock)() = SystemClock;

std::string CutToUnits(std::string_view text, size_t units) {
  return std::string(platform::CutToUtf16Units(text, units));
}

bool ValidCalendarTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 29 passes only in a leap year: 1900 is not one (divisible by 100 but not 400), 2000
  // is.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= days && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
         second <= 59;
}

std::optional<time_t> LocalCalendarTime(int year, int month, int day, int hour, int minute, int second) {
  if (!ValidCalendarTime(year, month, day, hour, minute, second)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // mktime's -1 is also a valid time: an untouched weekday tells the failure apart.
  tm.tm_wday = -1;
  const time_t t = std::mktime(&tm);
  if (tm.tm_wday == -1) return std::nullopt;
  return t;
}

std::string FormatLocalTime(time_t t, const char* pattern) {
  std::tm tm{};
  // localtime_r fails for times the system cannot break down, and strftime returns 0 when the text
  // would not fit 64 bytes; both give an empty string.
  if (!::localtime_r(&t, &tm)) return {};
  char text[64] = {};
  return std::strftime(text, sizeof text, pattern, &tm) ? text : std::string();
}

// Traced: " 5/17/12 8:05" skips the space and reads 5, 17 and 12, which has two digits and so
// becomes 2012. It then reads 8:05 with second 0. "2012-05-17T08:00" fails, because a time must
// follow at least one space and the 'T' is left over.
uint32_t ParseDateTimeString(std::string_view text, time_t* out) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  Number a, b, c;
  // Any of the three separators may appear between any two fields, and they need not match:
  // "2012/05-17" reads like "2012-05-17".
  if (!ReadNumber(text, &at, &a) || at >= text.size() || !IsDateSeparator(text[at++])) return 0;
  if (!ReadNumber(text, &at, &b) || at >= text.size() || !IsDateSeparator(text[at++])) return 0;
  if (!ReadNumber(text, &at, &c)) return 0;
  int year, month, day;
  if (a.digits == 4) {
    if (b.digits > 2 || c.digits > 2) return 0;
    year = a.value, month = b.value, day = c.value;
  } else {
    // A four-digit year is allowed here only in the last field; a first field, or a last field, of
    // three or five digits fails.
    if (a.digits > 2 || b.digits > 2 || (c.digits != 4 && c.digits > 2)) return 0;
    month = a.value, day = b.value, year = c.value;
    // 29 gives 2029 and 30 gives 1930; a one-digit year such as "5" becomes 2005.
    if (c.digits <= 2) year += year < 30 ? 2000 : 1900;
  }
  int hour = 0, minute = 0, second = 0;
  size_t afterDate = at;
  while (at < text.size() && text[at] == ' ') ++at;
  // A time is read only when spaces separate it from the date. Spaces that merely end the text
  // move at to the end, and the time stays 00:00:00.
  if (at < text.size() && at > afterDate) {
    Number h, m, s;
    if (!ReadNumber(text, &at, &h) || h.digits > 2 || at >= text.size() || text[at++] != ':') return 0;
    if (!ReadNumber(text, &at, &m) || m.digits > 2) return 0;
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!ReadNumber(text, &at, &s) || s.digits > 2) return 0;
      second = s.value;
    }
    hour = h.value, minute = m.value;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  // Anything left over fails the parse, so "8:05 PM" is rejected.
  if (at != text.size()) return 0;
  std::optional<time_t> t = LocalCalendarTime(year, month, day, hour, minute, second);
  if (!t) return 0;
  *out = *t;
  return 1;
}

// ---- The checks ----

void CheckVirus() {
  auto& r = securityCheckResult.antivirus;
  r.failed = 0;
  LogInfo("GetAvInfo");
  const std::vector<AvProductInfo>* products = nullptr;
  // A detector failure or an empty product list counts as failed.
  if (GetAvInfo(&products) == 0 || !products || products->empty()) {
    r.passed = 0;
    r.failed = 1;
    return;
  }
  // The detector order decides which product is judged.
  const AvProductInfo& first = products->front();
  r.productName = ResultText(first.name);
  r.productVersion = ResultText(first.productVersion);
  const time_t now = hostCheckClock();
  time_t when = 0;
  if (ParseDateTimeString(first.definitionDate, &when) == 0) return;
  r.definitionDate = FormatLocalTime(when, "%Y-%m-%d %H:%M:%S");
  // The age is computed in 64 bits. With maxDefinitionAgeDays 7 the limit is 604800 seconds:
  // definitions 8 days old fail, while ones dated in the future (age below 0) pass.
  const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(when);
  const int64_t limit = static_cast<int64_t>(securityPolicy.maxDefinitionAgeDays) * kSecondsPerDay;
  if (age < 0 || age <= limit) {
    r.passed = 1;
  } else {
    r.passed = 0;
    r.failed = 1;
  }
}

void CheckGuest() {
  uint32_t flags = 0;
  // A failed account lookup leaves disabled false, so the check fails with "enable".
  const bool disabled = platform::NetUserGetInfo(kGuestAccount, &flags) == platform::NERR_Success &&
                        (flags & platform::UF_ACCOUNTDISABLE) != 0;
  Verdict(securityCheckResult.guest, disabled, "disable", "enable");
}

void CheckDesktop() {
  std::optional<uint32_t> deny =
      platform::RegGetDword(platform::Hive::LocalMachine, kTerminalServerKey, kDenyConnectionsValue);
  // Passes only when the value exists and is exactly 1; a missing value or any other number fails.
  Verdict(securityCheckResult.remoteDesktop, deny && *deny == 1, "disable", "enable");
}

uint32_t IsLoginPasswordSet() {
  const std::string user = platform::LoggedOnUserName();
  if (user.empty()) return 0;
  // Asks to change the password from "" to "". The invalid-password error means "" is not the
  // current password, so a password is set. Any other result, success included, counts as no
  // password.
  return platform::NetUserChangePassword(user, "", "") == platform::kErrorInvalidPassword ? 1 : 0;
}

void CheckLoginPsw() { Verdict(securityCheckResult.loginPassword, IsLoginPasswordSet() == 1, "true", "FALSE"); }

// 0 means secure and 1 means not secure, the reverse of IsLoginPasswordSet.
uint32_t CheckScreenSaverSecure() {
  const std::vector<std::string> users = platform::RegSubkeys(platform::Hive::Users, "");
  size_t longest = 0;
  for (const std::string& name : users) longest = std::max(longest, platform::Utf16Length(name));
  // Only names exactly kClassesSuffixUnits shorter than the longest subkey are read: with a
  // longest name of 54 units, the 46-unit names. The first such user decides, unless its value is
  // neither "0" nor "1", in which case the next is tried. A missing Desktop key, a missing or
  // overlong value, or no deciding user gives 1.
  for (const std::string& name : users) {
    if (platform::Utf16Length(name) + kClassesSuffixUnits != longest) continue;
    const std::string key = name + kDesktopKeySuffix;
    if (!platform::RegKeyExists(platform::Hive::Users, key)) return 1;
    std::optional<platform::RegValue> value =
        platform::RegGetValue(platform::Hive::Users, key, kScreenSaverSecureValue);
    if (!value || value->data.size() > kScreenSaverValueBytes) return 1;
    const auto& data = value->data;
    // The text ends at its first zero byte, so a stored terminator does not affect the comparison.
    const std::string text(data.begin(), std::find(data.begin(), data.end(), uint8_t{0}));
    if (text == "0") return 1;
    if (text == "1") return 0;
  }
  return 1;
}

void CheckScreenPsw() {
  Verdict(securityCheckResult.screenSaverPassword, CheckScreenSaverSecure() == 0, "true", "FALSE");
}

void CheckShareDoc() {
  auto& r = securityCheckResult.shares;
  std::vector<platform::ShareInfo> shares;
  platform::NetShareEnum(&shares);  // a failure leaves nothing collected
  for (const platform::ShareInfo& share : shares) {
    // Only disk shares are collected, at most kCheckShareEntries of them, so shareCount never
    // exceeds 256 and any disk share fails the check.
    if (r.shareNames.size() >= kCheckShareEntries) break;
    if (share.type == platform::STYPE_DISKTREE) r.shareNames.push_back(ResultText(share.name));
  }
  r.shareCount = static_cast<uint32_t>(r.shareNames.size());
  r.passed = r.shareCount == 0 ? 1 : 0;
}

void CheckService() {
  const SecurityPolicy& p = securityPolicy;
  ForEachListed(p.requiredServices, p.prohibitedServices, securityCheckResult.services,
                [](const std::string& name, bool required) {
                  platform::ServiceStatusProcess status;
                  // A service whose manager, handle or status cannot be read counts as not
                  // running: a required one fails with "stop", and a prohibited one passes.
                  const bool read = platform::OpenSCManager() == 0 && platform::OpenService(name) == 0 &&
                                    platform::QueryServiceStatusEx(name, &status) == 0;
                  const bool running = read && status.dwCurrentState == platform::SERVICE_RUNNING;
                  if (required && !running) AddFailure(securityCheckResult.services, name, "stop");
                  if (!required && running) AddFailure(securityCheckResult.services, name, "running");
                });
}

uint32_t IsProcessRunning(std::string_view name) {
  // Programs here carry no ".exe": a policy's "notepad.exe" names the program notepad.
  std::string_view bare = name;
  // The suffix is stripped only when something precedes it, so ".exe" alone stays as given. Both
  // forms are compared, so "notepad.exe" matches a process named notepad or notepad.exe.
  if (bare.size() > kProgramSuffix.size() &&
      platform::EqualsIgnoreCase(bare.substr(bare.size() - kProgramSuffix.size()), kProgramSuffix))
    bare.remove_suffix(kProgramSuffix.size());
  std::vector<uint32_t> ids;
  // When the process list cannot be read, every name counts as not running.
  if (!platform::EnumProcesses(&ids)) return 0;
  for (uint32_t pid : ids) {
    std::string base;
    platform::GetProcessImageBaseName(pid, &base);  // unreadable: empty, matches nothing
    if (base.empty()) continue;
    if (platform::EqualsIgnoreCase(base, name) || platform::EqualsIgnoreCase(base, bare)) return 1;
  }
  return 0;
}

void CheckProcess() {
  const SecurityPolicy& p = securityPolicy;
  ForEachListed(p.requiredProcesses, p.prohibitedProcesses, securityCheckResult.processes,
                [](const std::string& name, bool required) {
                  const bool running = IsProcessRunning(name) == 1;
                  if (required && !running) AddFailure(securityCheckResult.processes, name, "stop");
                  if (!required && running) AddFailure(securityCheckResult.processes, name, "running");
                });
}

std::optional<platform::Hive> RegRootKeyFromName(std::string_view name) {
  using platform::Hive;
  // Names must match exactly, case included: "hkey_users" is not recognised.
  static constexpr std::pair<std::string_view, Hive> kRoots[] = {
      {"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
      {"HKEY_CURRENT_CONFIG", Hive::CurrentConfig},
      {"HKEY_CURRENT_USER", Hive::CurrentUser},
      {"HKEY_DYN_DATA", Hive::DynData},
      {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
      {"HKEY_USERS", Hive::Users},
      {"HKEY_PERFORMANCE_DATA", Hive::PerformanceData},
      {"HKEY_PERFORMANCE_NLSTEXT", Hive::PerformanceNlsText},
      {"HKEY_PERFORMANCE_TEXT", Hive::PerformanceText},
  };
  for (const auto& [text, hive] : kRoots)
    if (text == name) return hive;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> RegQueryValueAlloc(platform::Hive root, std::string_view subkey,
                                                       std::string_view valueName, uint32_t* type) {
  std::optional<platform::RegValue> value = platform::RegGetValue(root, subkey, valueName);
  // An empty value is treated like a missing one.
  if (!value || value->data.empty()) return std::nullopt;
  std::vector<uint8_t> data = std::move(value->data);
  // Two zero bytes end the data, so a string value stored without its own terminator still ends,
  // whether it is read as bytes or as UTF-16 units.
  data.push_back(0);
  data.push_back(0);
  *type = value->type;
  return data;
}

uint32_t CheckRegistryValue(std::string_view path, std::string_view kind, std::string_view expected) {
  // Splits at the first and the last backslash. "HKEY_LOCAL_MACHINE\Software\A\B" gives root
  // HKEY_LOCAL_MACHINE, subkey Software\A and value B. "HKEY_USERS\B" gives an empty subkey and
  // value B. A path without a backslash fails.
  const size_t first = path.find('\\');
  if (first == std::string_view::npos) return 0;
  const std::string_view rootName = path.substr(0, first);
  const std::string_view rest = path.substr(first + 1);
  const size_t last = rest.rfind('\\');
  const std::string_view subkey = last == std::string_view::npos ? std::string_view{} : rest.substr(0, last);
  const std::string_view valueName = last == std::string_view::npos ? rest : rest.substr(last + 1);
  std::optional<platform::Hive> root = RegRootKeyFromName(rootName);
  if (!root) return 0;
  if (!platform::RegKeyExists(*root, subkey)) return 0;
  uint32_t type = 0;
  std::optional<std::vector<uint8_t>> data = RegQueryValueAlloc(*root, subkey, valueName, &type);
  if (!data) return 0;
  if (kind == "0") {
    // The data must hold the four DWORD bytes plus the two appended zeros. The bytes are assembled
    // little-endian and compared with the leading integer of expected.
    if (type != platform::REG_DWORD || data->size() < 4 + 2) return 0;
    const uint32_t number = static_cast<uint32_t>((*data)[0]) | static_cast<uint32_t>((*data)[1]) << 8 |
                            static_cast<uint32_t>((*data)[2]) << 16 | static_cast<uint32_t>((*data)[3]) << 24;
    return number == static_cast<uint32_t>(platform::ParseLeadingInt(expected)) ? 1 : 0;
  }
  // Kind "1" compares the string up to its first zero byte exactly, case included; any other kind
  // never matches.
  if (kind == "1") {
    if (type != platform::REG_SZ) return 0;
    const std::string text(data->begin(), std::find(data->begin(), data->end(), uint8_t{0}));
    return text == expected ? 1 : 0;
  }
  return 0;
}

void CheckReg() {
  auto& r = securityCheckResult.registry;
  r.passed = 1;
  r.failureCount = 0;
  for (const RegistryRule& rule : securityPolicy.registryRules.rules) {
    const bool matched = CheckRegistryValue(rule.path, rule.kind, rule.expected) == 1;
    // A non-zero mustMatch fails when the value does not match, and zero fails when it does. Rules
    // run in policy order, so the failures keep that order.
    if (rule.mustMatch != 0 ? matched : !matched) continue;
    RegistryFailure failure;
    failure.path = ResultText(rule.path);
    failure.kind = ResultText(rule.kind);
    failure.expected = ResultText(rule.expected);
    // Only the failure entry's copy is changed; the rule keeps its own text.
    std::replace(failure.expected.begin(), failure.expected.end(), ';', '!');
    failure.failureKind = rule.mustMatch != 0 ? 0 : 1;
    r.failures.push_back(std::move(failure));
    r.failureCount = static_cast<uint32_t>(r.failures.size());
    r.passed = 0;
  }
}

void CheckFile() {
  const SecurityPolicy& p = securityPolicy;
  ForEachListed(p.requiredFiles, p.prohibitedFiles, securityCheckResult.files,
                [](const std::string& path, bool required) {
                  struct stat st;
                  // A successful stat counts as existing, for directories as for files; a path
                  // that cannot be reached counts as missing.
                  const bool exists = ::stat(path.c_str(), &st) == 0;
                  if (required && !exists) AddFailure(securityCheckResult.files, path, "no exist");
                  if (!required && exists) AddFailure(securityCheckResult.files, path, "exist");
                });
}

// Steps run in the table's order, which is also the order of their log lines.
uint32_t RunSecurityChecks() {
  struct Step {
    bool demanded;
    uint32_t* enabled;
    uint32_t* passed;
    void (*check)();
    const char* name;
  };
  const SecurityPolicy& p = securityPolicy;
  SecurityCheckResult& r = securityCheckResult;
  const Step steps[] = {
      {p.checkVirus != 0, &r.antivirus.enabled, &r.antivirus.passed, CheckVirus, "CheckVirus"},
      {p.checkGuest != 0, &r.guest.enabled, &r.guest.passed, CheckGuest, "CheckGuest"},
      {p.checkDesktop != 0, &r.remoteDesktop.enabled, &r.remoteDesktop.passed, CheckDesktop, "CheckDesktop"},
      {p.checkLoginPsw != 0, &r.loginPassword.enabled, &r.loginPassword.passed, CheckLoginPsw, "CheckLoginPsw"},
      {p.checkScreenPsw != 0, &r.screenSaverPassword.enabled, &r.screenSaverPassword.passed, CheckScreenPsw,
       "CheckScreenPsw"},
      {p.checkShareDoc != 0, &r.shares.enabled, &r.shares.passed, CheckShareDoc, "CheckShareDoc"},
      {p.requiredServices.present || p.prohibitedServices.present, &r.services.enabled, &r.services.passed,
       CheckService, "CheckService"},
      {p.requiredProcesses.present || p.prohibitedProcesses.present, &r.processes.enabled,
       &r.processes.passed, CheckProcess, "CheckProcess"},
      {p.registryRules.present != 0, &r.registry.enabled, &r.registry.passed, CheckReg, "CheckReg"},
      {p.requiredFiles.present || p.prohibitedFiles.present, &r.files.enabled, &r.files.passed, CheckFile,
       "CheckFile"},
  };
  for (const Step& s : steps) {
    // A check the line does not ask for is marked not enabled but passed, so it never makes the
    // line fail.
    if (!s.demanded) {
      *s.enabled = 0;
      *s.passed = 1;
      continue;
    }
    *s.enabled = 1;
    LogInfo("%s", s.name);
    s.check();
  }
  return 1;
}

uint32_t SecurityCheck(std::span<char> report) {
  const std::u16string_view text = storedPolicyText;
  const size_t line1End = text.find(kLineEnd);
  const size_t line2 = line1End == std::u16string_view::npos ? text.size() : line1End + kLineEnd.size();
  std::u16string_view deviceLine;
  size_t next = text.size();
  if (line2 < text.size()) {
    const size_t line2End = text.find(kLineEnd, line2);
    if (line2End == std::u16string_view::npos) return 0;
    deviceLine = text.substr(line2, line2End - line2);
    next = line2End + kLineEnd.size();
  }
  deviceLine = deviceLine.substr(0, kPolicyNumberUnits);
  SetDeviceControlMask(static_cast<uint32_t>(PolicyNumber(deviceLine)));
  // A device failure is only logged; the policy lines are still checked.
  if (SetDeviceState(securityPolicy.deviceMask) == 0) LogError("SetDeviceState: Set state failure.");

  LogInfo("SecurityCheck");
  LogUser("%s", LoadResString(kCheckingString));
  // Text that ends after the device line has no policy line and passes.
  if (next >= text.size()) return 1;

  std::u16string failureText;
  while (next < text.size()) {
    // Each line starts from an empty policy and result, because the item parsers only add to what
    // they find.
    securityPolicy = SecurityPolicy{};
    securityCheckResult = SecurityCheckResult{};
    const size_t end = text.find(kLineEnd, next);
    // A last line without its CRLF fails the check without showing the box.
    if (end == std::u16string_view::npos) return 0;
    ParseSecurityPolicyLine(text.substr(next, end - next));
    RunSecurityChecks();
    // The first passing line ends the check, and report then holds that line's result.
    if (BuildSecurityCheckReport(report, &failureText) == 1) return 1;
    next = end + kLineEnd.size();
  }
  ShowSecurityCheckFailedBox(platform::Utf16ToUtf8(failureText));
  return 0;
}
