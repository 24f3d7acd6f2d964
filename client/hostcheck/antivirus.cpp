/*
 * Gathers the installed antivirus products for the host check into avProductList, one
 * AvProductInfo per product found. GetAvInfo empties the list and runs fifteen detectors in a
 * fixed order. Each detector returns at once when its registry key or required values are absent.
 * Otherwise it fills the name, versions and definition date from registry values, INI profiles, a
 * product file's head, a file's write time or the clock. It then hands the record to Append, which
 * cuts the text fields and sets the product code.
 */
#include "client/hostcheck/antivirus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "client/hostcheck/host_checks.h"
#include "client/hostcheck/version_resource.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

// Rebuilt by every GetAvInfo call, which hands out a pointer to it, so a later call changes what
// that pointer shows.
std::vector<AvProductInfo> avProductList;
std::string ksgVirusDbDate;

namespace {

using platform::Hive;

// A value longer than this is dropped whole, not cut, so its field stays empty.
constexpr size_t kValueTextUnits = 127;   // a value read into 256 bytes
constexpr size_t kFieldUnits = 255;       // a field of AvProductInfo
constexpr size_t kProfileTextUnits = 31;  // profile texts of at most 30 characters
constexpr size_t kKismainPartUnits = 63;
// kdb.stt is cut to this many units before its date field is sought.
constexpr size_t kKdbTextUnits = 255;
// Enough bytes for the first 255 characters of kdb.stt in any encoding.
constexpr size_t kKdbFileBytes = 4 * kKdbTextUnits;
// A real kismain.ini is a few kilobytes; what lies beyond this is not looked at.
constexpr size_t kKismainFileBytes = 1 << 20;
constexpr size_t kEngineEntryUnits = 256;
constexpr size_t kKsgHeaderBytes = 16;
constexpr int64_t kKasperskyOffsetSeconds = 28800;
constexpr const char* kDatePattern = "%m/%d/%Y %H:%M:%S";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kUnknownKsg = "unknown.ksg";

// Append stores this in productCode. Two detectors report kKingsoftCode, so one code can appear
// twice in a list.
enum ProductCode : uint32_t {
  kMcAfeeEnterpriseCode = 0,
  kMcAfeeDesktopCode = 1,
  kPcCillinCode = 2,
  kRisingCode = 3,
  kNortonCode = 4,
  kKingsoftCode = 5,
  kSymantecCode = 6,
  kMcAfeeOnlineCode = 7,
  kOfficeScanCode = 8,
  kJiangminCode = 9,
  kKasperskyCode = 10,
  kAhnLabCode = 11,
  k360Code = 12,
  kKingsoftEnterpriseCode = 14,
};

bool KeyOpens(std::string_view key) { return platform::RegKeyExists(Hive::LocalMachine, key); }

// A text value as the detectors read it: at most 127 characters, else not read.
std::optional<std::string> ReadText(std::string_view key, std::string_view name) {
  // The text is cut at its first zero byte, so only the first string of a multi-string value
  // counts. Length is measured in UTF-16 units, so a 128-unit value yields nothing and the
  // caller's field keeps its prior value.
  std::optional<std::string> text = platform::RegGetString(Hive::LocalMachine, key, name);
  if (!text) return std::nullopt;
  text->erase(std::find(text->begin(), text->end(), '\0'), text->end());
  if (platform::Utf16Length(*text) > kValueTextUnits) return std::nullopt;
  return text;
}

void ReadInto(std::string& field, std::string_view key, std::string_view name) {
  if (std::optional<std::string> text = ReadText(key, name)) field = *text;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.pop_back();
  return s;
}

void ReplaceCommas(std::string& s) { std::replace(s.begin(), s.end(), ',', '.'); }

int Number(std::string_view s) { return static_cast<int>(platform::ParseLeadingInt(s)); }

// Empty when at lies past the end; near the end the part is shorter, so Part("2021", 2, 4) is
// "21".
std::string Part(std::string_view s, size_t at, size_t n) { return at < s.size() ? std::string(s.substr(at, n)) : std::string(); }

// A calendar time as text, or empty when it is no valid calendar time.
std::string FormatCalendar(int year, int month, int day, int hour, int minute, int second,
                           const char* pattern) {
  std::optional<time_t> t = LocalCalendarTime(year, month, day, hour, minute, second);
  return t ? FormatLocalTime(*t, pattern) : std::string();
}

// "%02d/%02d/%04d %02d:%02d:%02d" (month, day, year, ...) of a file's last write, in UTC.
std::string LastWriteText(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm tm{};
  if (!::gmtime_r(&st.st_mtime, &tm)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// A missing file, section or key reads as "", which the callers test before building a date.
std::string Profile(std::string_view section, std::string_view key, const std::string& path,
                    size_t units = kProfileTextUnits) {
  return platform::GetPrivateProfileString(section, key, "", units, path);
}

// A product file's first bytes, at most limit of them; none when it is not a regular
// file that can be read (a FIFO, a device or a folder in its place must not hold the
// check, nor a file without end fill its memory).
std::optional<std::string> ReadFileHead(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. fstat checks the descriptor
  // actually opened, so the file tested is the file read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A read error anywhere gives none; reaching the end before limit only shortens the text.
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The five text fields are cut to kFieldUnits by CutToUnits, and any productCode already set is
// overwritten with code.
void Append(AvProductInfo info, uint32_t code) {
  for (std::string* field : {&info.name, &info.productVersion, &info.engineVersion,
                             &info.definitionVersion, &info.definitionDate})
    *field = CutToUnits(*field, kFieldUnits);
  info.productCode = code;
  avProductList.push_back(std::move(info));
}

// ProductName and ProductVersion (',' made '.') of a program's version resource.
bool ReadProgramVersion(const std::string& program, AvProductInfo& info, bool withEngine) {
  VersionStrings strings;
  if (!ReadVersionStrings(program, &strings)) return false;
  info.name = strings.productName;
  info.productVersion = strings.productVersion;
  ReplaceCommas(info.productVersion);
  if (withEngine) {
    info.engineVersion = strings.fileVersion;
    ReplaceCommas(info.engineVersion);
  }
  return true;
}

// The productVersion of Kingsoft Internet Security from its kismain.ini.
std::string KismainVersion(std::string_view text) {
  const size_t head = text.find("Version=");
  const size_t tail = text.find("version=");
  const size_t section = text.find("[DisplayVersions]");
  if (head == std::string_view::npos || tail == std::string_view::npos || section == std::string_view::npos)
    return {};
  std::string headPart = Part(text, head + 8, kKismainPartUnits);
  std::string tailPart = Part(text, tail + 8, kKismainPartUnits);
  const std::string sectionPart = Part(text, section, kKismainPartUnits);
  if (headPart.size() < 2 || tailPart.size() < sectionPart.size()) return {};
  headPart.resize(headPart.size() - 2);
  tailPart.resize(tailPart.size() - sectionPart.size());
  return CutToUnits(headPart + "." + Part(tailPart, 4, std::string::npos), kKismainPartUnits);
}

}  // namespace

// The time comes from hostCheckClock and is shown in local time as "YYYY-MM-DD hh:mm:ss", not in
// kDatePattern. The result is "" when the time cannot be converted.
std::string GetLocalTimeString() {
  const time_t now = hostCheckClock();
  std::tm tm{};
  if (!::localtime_r(&now, &tm)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Every regular file in folder counts except dot-names and unknown.ksg. Bytes 12-15,
// little-endian, form a number whose high 16 bits are the year, next byte the month and low byte
// the day; the largest number wins. For example, hex bytes 12 03 E5 07 give 0x07E50312,
// "2021/03/18". Returns 0 when the folder does not open. An empty folder yields "0000/00/00" and
// returns 1.
uint32_t GetKsgVirusDbDate(const std::string& folder) {
  struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  uint32_t newest = 0;
  while (dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name == kUnknownKsg) continue;
    // Only readable files hold definitions: a subfolder, a link to nothing or a FIFO
    // among them is passed over, not the end of the scan.
    platform::UniqueFd fd(::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint8_t head[kKsgHeaderBytes];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file shorter than 16 bytes ends the whole scan with 0 and leaves ksgVirusDbDate as it was.
    if (got < sizeof head) return 0;
    const uint32_t v = static_cast<uint32_t>(head[12]) | static_cast<uint32_t>(head[13]) << 8 |
                       static_cast<uint32_t>(head[14]) << 16 | static_cast<uint32_t>(head[15]) << 24;
    newest = std::max(newest, v);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04u/%02u/%02u", newest >> 16, (newest >> 8) & 0xFF, newest & 0xFF);
  ksgVirusDbDate = text;
  return 1;
}

// When both keys exist, the enterprise uninstall key wins. It names the product and selects the
// registry version; the other key's product takes its version from kismain.ini instead.
// ProgramPath is joined without a separator, so it needs its own trailing one to reach
// "ressrc/chs/kismain.ini" and "ksg". The product is appended even when no version or date was
// found.
void DetectKingsoftEnterprise() {
  const std::string enterprise = std::string(kUninstallKey) + "Kingsoft Antivirus Enterprise Client";
  const std::string security = std::string(kUninstallKey) + "Kingsoft Internet Security";
  const bool isEnterprise = KeyOpens(enterprise);
  if (!isEnterprise && !KeyOpens(security)) return;
  AvProductInfo info;
  ReadInto(info.name, isEnterprise ? enterprise : security, "DisplayName");
  info.name = TrimRight(info.name);
  std::optional<std::string> programPath = ReadText("SOFTWARE\\kingsoft\\Antivirus", "ProgramPath");
  if (isEnterprise) {
    ReadInto(info.productVersion, "SOFTWARE\\kingsoft\\Antivirus\\KANClient", "Version");
  } else if (programPath) {
    if (std::optional<std::string> ini = ReadFileHead(*programPath + "ressrc/chs/kismain.ini", kKismainFileBytes))
      info.productVersion = KismainVersion(*ini);
  }
  if (programPath && GetKsgVirusDbDate(*programPath + "ksg") == 1) info.definitionDate = ksgVirusDbDate;
  Append(std::move(info), kKingsoftEnterpriseCode);
}

// Each missing or overlong value just leaves its field empty.
void DetectMcAfeeVirusScanEnterprise() {
  const char* key = "SOFTWARE\\Network Associates\\TVD\\VirusScan Enterprise\\CurrentVersion";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "Product");
  ReadInto(info.productVersion, key, "szProductVer");
  ReadInto(info.engineVersion, key, "szEngineVer");
  ReadInto(info.definitionDate, key, "szVirDefDate");
  ReadInto(info.definitionVersion, key, "szVirDefVer");
  Append(std::move(info), kMcAfeeEnterpriseCode);
}

// Both keys must exist. A version pair is written only when its minor value exists, with a missing
// major read as 0. Major 5800 and minor 4400 give "5800.4400"; minor 12 with no major gives
// "0.12".
void DetectMcAfeeDesktopProtection() {
  const char* key = "SOFTWARE\\McAfee\\DesktopProtection";
  const char* engine = "SOFTWARE\\McAfee\\AVEngine";
  if (!KeyOpens(key) || !KeyOpens(engine)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "Product");
  ReadInto(info.productVersion, key, "szProductVer");
  auto dword = [&](const char* name) { return platform::RegGetDword(Hive::LocalMachine, engine, name); };
  const std::optional<uint32_t> engineMajor = dword("EngineVersion32Major");
  if (std::optional<uint32_t> minor = dword("EngineVersion32Minor"))
    info.engineVersion = std::to_string(engineMajor.value_or(0)) + "." + std::to_string(*minor);
  ReadInto(info.definitionDate, engine, "AVDatDate");
  const std::optional<uint32_t> datMajor = dword("AVDatVersion");
  if (std::optional<uint32_t> minor = dword("AVDatVersionMinor"))
    info.definitionVersion = std::to_string(datMajor.value_or(0)) + "." + std::to_string(*minor);
  Append(std::move(info), kMcAfeeDesktopCode);
}

// LastUpdateDate must be binary and at least 16 bytes long. It is read as little-endian 16-bit
// words: 0 year, 1 month, 3 day, then 4, 5 and 6 for hour, minute and second; word 2 is unused.
// Words 2021, 3, any, 18, 14, 5, 6 give "03/18/21 14:05:06". A year below 1900 gives time 0
// rendered in local time.
void DetectTrendMicroPcCillin() {
  const std::string key = "SOFTWARE\\TrendMicro\\PC-cillin";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "ProductName");
  ReadInto(info.productVersion, key, "version");
  ReadInto(info.engineVersion, key + "\\17\\component\\Engine\\0x00000004", "DisplayVersion");
  const std::string pattern = key + "\\17\\component\\Pattern\\0x00000004";
  ReadInto(info.definitionVersion, pattern, "DisplayVersion");
  std::optional<platform::RegValue> updated = platform::RegGetValue(Hive::LocalMachine, pattern, "LastUpdateDate");
  if (updated && updated->type == platform::REG_BINARY && updated->data.size() >= 16) {
    const auto word = [&](size_t i) { return updated->data[2 * i] | updated->data[2 * i + 1] << 8; };
    const char* shortPattern = "%m/%d/%y %H:%M:%S";
    if (word(0) < 1900)
      info.definitionDate = FormatLocalTime(0, shortPattern);
    else
      info.definitionDate = FormatCalendar(word(0), word(1), word(3), word(4), word(5), word(6), shortPattern);
  }
  Append(std::move(info), kPcCillinCode);
}

// The UPDATE Time in CompsVer.inf is read by position: year at 0, month at 5, day at 8, hour at
// 11, and minute as the last two characters, with seconds set to 0. For example, "2021-03-18
// 14:05" gives "03/18/2021 14:05:00".
void DetectRising() {
  const char* key = "SOFTWARE\\rising\\Rav";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "name");
  ReadInto(info.productVersion, key, "Version");
  if (std::optional<std::string> folder = ReadText(key, "installpath")) {
    const std::string time = Profile("UPDATE", "Time", *folder + "/CompsVer.inf");
    if (!time.empty()) {
      const std::string minute = time.size() >= 2 ? time.substr(time.size() - 2) : time;
      info.definitionDate = FormatCalendar(Number(Part(time, 0, 4)), Number(Part(time, 5, 2)),
                                           Number(Part(time, 8, 2)), Number(Part(time, 11, 2)),
                                           Number(minute), 0, kDatePattern);
    }
  }
  Append(std::move(info), kRisingCode);
}

// CurDefs in definfo.dat names the subfolder whose VersionInfo.dat holds StreamingDefPubTime. That
// value is a count of seconds, read as a leading integer and shown in local time.
void DetectNorton() {
  const char* key = "SOFTWARE\\Norton\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "PRODUCTNAME");
  ReadInto(info.productVersion, key, "PRODUCTVERSION");
  if (std::optional<std::string> data = ReadText(key, "APPDATA")) {
    const std::string defs = *data + "/Definitions/VirusDefs/";
    const std::string current = Profile("DefDates", "CurDefs", defs + "definfo.dat");
    const std::string published = Profile("verInfo", "StreamingDefPubTime", defs + current + "/VersionInfo.dat");
    if (!published.empty())
      info.definitionDate = FormatLocalTime(static_cast<time_t>(platform::ParseLeadingInt(published)), kDatePattern);
  }
  Append(std::move(info), kNortonCode);
}

// The v entry of index.txt is read as YYYYMMDD at its start and an hour in its last two
// characters, capped at 23: "2011031805" gives "2011.03.18.05". That date becomes the product
// version. The definition date is the current clock whenever indexksg.txt has a v entry.
void DetectKingsoftSetupOem() {
  const char* key = "SOFTWARE\\Kingsoft\\kwspri\\SetupOem";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "product");
  info.name = TrimRight(info.name);
  if (std::optional<std::string> path = ReadText("SOFTWARE\\Kingsoft\\AntiVirus", "ProgramPath")) {
    const std::string index = Profile("info", "v", *path + "index.txt", kEngineEntryUnits);
    if (!index.empty()) {
      const int lastTwo = Number(index.size() >= 2 ? index.substr(index.size() - 2) : index);
      info.productVersion = FormatCalendar(Number(Part(index, 0, 4)), Number(Part(index, 4, 2)),
                                           Number(Part(index, 6, 2)), lastTwo < 24 ? lastTwo : 23, 0, 0,
                                           "%Y.%m.%d.%H");
    }
    if (!Profile("info", "v", *path + "indexksg.txt", kEngineEntryUnits).empty())
      info.definitionDate = GetLocalTimeString();
  }
  Append(std::move(info), kKingsoftCode);
}

// PatternFileDate needs at least 8 bytes, read as year-1970, month-1, day-1, hour, minute and
// second. Bytes 51, 2, 17, 14, 5, 0 give "03/18/2021 14:05:00". An invalid calendar time leaves
// the date empty but still appends the product.
void DetectSymantecEndpointProtection() {
  const char* key = "SOFTWARE\\Symantec\\Symantec Endpoint Protection\\AV";
  if (!KeyOpens(key)) return;
  std::optional<platform::RegValue> date = platform::RegGetValue(Hive::LocalMachine, key, "PatternFileDate");
  if (!date || date->data.size() < 8) return;
  AvProductInfo info;
  info.name = "Symantec Endpoint Protection";
  const auto& b = date->data;
  info.definitionDate = FormatCalendar(b[0] + 1970, b[1] + 1, b[2] + 1, b[3], b[4], b[5], kDatePattern);
  ReadInto(info.productVersion, "SOFTWARE\\Symantec\\Symantec Endpoint Protection\\SMC", "ProductVersion");
  Append(std::move(info), kSymantecCode);
}

void DetectMcAfeeVirusScanOnline() {
  std::optional<std::string> folder = ReadText(kMcAfeeOnlineKey, "Install Dir");
  if (!folder) return;
  AvProductInfo info;
  if (!ReadProgramVersion(*folder + "/mcmnhdlr.exe", info, false)) return;
  const std::string engine = *folder + "/vsoeng.inf";
  const std::vector<std::string> keys = platform::GetPrivateProfileKeys("EngineReg", engine);
  if (!keys.empty()) {
    const std::string entry =
        CutToUnits(keys.front() + "=" + Profile("EngineReg", keys.front(), engine, kEngineEntryUnits), kEngineEntryUnits);
    const size_t comma = entry.find(',');
    if (comma != std::string::npos) {
      std::optional<std::string> dat = ReadText(entry.substr(comma + 1), "DAT");
      if (dat && !dat->empty()) {
        const std::string definitions = dat->substr(0, dat->size() - 1);
        const size_t slash = definitions.find_last_of("/\\");
        info.definitionVersion = slash == std::string::npos ? definitions : definitions.substr(slash + 1);
        info.definitionDate = LastWriteText(definitions + "/scan.dat");
      }
    }
  }
  Append(std::move(info), kMcAfeeOnlineCode);
}

// All five values are required, and PatternDate must not be empty. The digits of the pattern
// number are split into the first one, the next three and the last two, each read as a number:
// 1234567 gives "1.234.67". PatternDate's YYYYMMDD gives midnight, so "20210318" becomes
// "03/18/2021 00:00:00".
void DetectTrendMicroOfficeScan() {
  const char* key = "SOFTWARE\\TrendMicro\\PC-cillinNTCorp\\CurrentVersion\\Misc.";
  std::optional<std::string> program = ReadText(key, "ProgramVer");
  std::optional<std::string> engine = ReadText(key, "EngineMin");
  std::optional<uint32_t> pattern = platform::RegGetDword(Hive::LocalMachine, key, "InternalPatternVer");
  std::optional<std::string> date = ReadText(key, "PatternDate");
  std::optional<std::string> name = ReadText(std::string(kUninstallKey) + "OfficeScanNT", "DisplayName");
  if (!program || !engine || !pattern || !date || date->empty() || !name) return;
  AvProductInfo info;
  info.name = *name;
  info.productVersion = *program;
  info.engineVersion = *engine;
  const std::string digits = std::to_string(*pattern);
  const std::string last = digits.size() >= 2 ? digits.substr(digits.size() - 2) : digits;
  info.definitionVersion = std::to_string(static_cast<unsigned>(Number(Part(digits, 0, 1)))) + "." +
                           std::to_string(static_cast<unsigned>(Number(Part(digits, 1, 3)))) + "." +
                           std::to_string(static_cast<unsigned>(Number(last)));
  info.definitionDate = FormatCalendar(Number(Part(*date, 0, 4)), Number(Part(*date, 4, 2)),
                                       Number(Part(*date, 6, 2)), 0, 0, 0, kDatePattern);
  Append(std::move(info), kOfficeScanCode);
}

// Needs only the key and InstallPath. A DLL without version strings still yields a product with an
// empty name and versions.
void DetectJiangmin() {
  const char* key = "software\\jiangmin";
  if (!KeyOpens(key)) return;
  std::optional<std::string> folder = ReadText(key, "InstallPath");
  if (!folder) return;
  AvProductInfo info;
  ReadProgramVersion(*folder + "/Kernel/NewEng.dll", info, true);
  Append(std::move(info), kJiangminCode);
}

// The field between the first and second ';' is used, or everything after the first ';' when there
// is no second one. It is read as YYYYMMDDhhmm, taken as UTC, moved 8 h on and printed in UTC:
// "202103181405" gives "03/18/2021 22:05:00".
void DetectKaspersky() {
  const char* key = "SOFTWARE\\KasperskyLab\\protected\\AVP9\\environment";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "ProductName");
  ReadInto(info.productVersion, key, "ProductVersion");
  if (std::optional<std::string> root = ReadText(key, "DataRoot")) {
    if (std::optional<std::string> stt = ReadFileHead(*root + "/Bases/Stat/kdb.stt", kKdbFileBytes)) {
      const std::string text = CutToUnits(*stt, kKdbTextUnits);
      const size_t first = text.find(';');
      if (first != std::string::npos) {
        const std::string field = text.substr(first + 1, text.find(';', first + 1) - first - 1);
        std::tm tm{};
        tm.tm_year = Number(Part(field, 0, 4)) - 1900;
        tm.tm_mon = Number(Part(field, 4, 2)) - 1;
        tm.tm_mday = Number(Part(field, 6, 2));
        tm.tm_hour = Number(Part(field, 8, 2));
        tm.tm_min = Number(Part(field, 10, 2));
        // Eight hours are added on the calendar, so no daylight-saving step shifts them.
        if (ValidCalendarTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, 0)) {
          const time_t shifted = ::timegm(&tm) + kKasperskyOffsetSeconds;
          std::tm out{};
          char date[64] = {};
          if (::gmtime_r(&shifted, &out) && std::strftime(date, sizeof date, kDatePattern, &out))
            info.definitionDate = date;
        }
      }
    }
  }
  Append(std::move(info), kKasperskyCode);
}

// V3EngineDate must hold four dot-separated numbers that form a valid calendar time, or nothing is
// appended. For example, "2021.03.18.14" gives "03/18/2021 14:00:00".
void DetectAhnLabV3() {
  const char* key = "SOFTWARE\\AhnLab\\V3IS2007";
  std::optional<std::string> name = ReadText(key, "ProductName");
  std::optional<std::string> engineDate = ReadText(key, "V3EngineDate");
  if (!name || !engineDate) return;
  int year = 0, month = 0, day = 0, hour = 0;
  if (std::sscanf(engineDate->c_str(), "%d.%d.%d.%d", &year, &month, &day, &hour) != 4) return;
  AvProductInfo info;
  info.definitionDate = FormatCalendar(year, month, day, hour, 0, 0, kDatePattern);
  if (info.definitionDate.empty()) return;
  info.name = *name;
  ReadInto(info.productVersion, key, "FirstBuildNumber");
  Append(std::move(info), kAhnLabCode);
}

// The fixed version text and the current clock as definition date are set only when WorkPath is
// readable. Otherwise only the name is reported.
void DetectKingsoftKwspri() {
  const char* key = "SOFTWARE\\Kingsoft\\kwspri";
  if (!KeyOpens(key)) return;
  AvProductInfo info;
  ReadInto(info.name, key, "name");
  info.name = TrimRight(info.name);
  if (ReadText("SOFTWARE\\Kingsoft\\AntiVirus", "WorkPath")) {
    info.definitionDate = GetLocalTimeString();
    info.productVersion = "2011.SP5";
  }
  Append(std::move(info), kKingsoftCode);
}

// All three values are required. ver fills both the product and engine versions. The date is the
// UTC write time of wlistdb.db, empty when that file is absent.
void Detect360Sd() {
  std::optional<std::string> version = ReadText("Software\\360SD", "ver");
  const std::string uninstall = std::string(kUninstallKey) + "360SD";
  std::optional<std::string> name = ReadText(uninstall, "DisplayName");
  std::optional<std::string> folder = ReadText(uninstall, "InstallLocation");
  if (!version || !name || !folder) return;
  AvProductInfo info;
  info.name = *name;
  info.productVersion = *version;
  info.engineVersion = *version;
  info.definitionDate = LastWriteText(*folder + "/wlistdb.db");
  Append(std::move(info), k360Code);
}

// Every call re-runs all the detectors from an empty list, and the order of kDetectors is the
// list's order. When list is given, it receives the address of avProductList. The result is 1 when
// at least one product was found, else 0.
uint32_t GetAvInfo(const std::vector<AvProductInfo>** list) {
  avProductList.clear();
  static constexpr void (*kDetectors[])() = {
      DetectKingsoftEnterprise,         DetectMcAfeeVirusScanEnterprise, DetectMcAfeeDesktopProtection,
      DetectTrendMicroPcCillin,         DetectRising,                    DetectNorton,
      DetectKingsoftSetupOem,           DetectSymantecEndpointProtection, DetectMcAfeeVirusScanOnline,
      DetectTrendMicroOfficeScan,       DetectJiangmin,                  DetectKaspersky,
      DetectAhnLabV3,                   DetectKingsoftKwspri,            Detect360Sd,
  };
  for (auto detect : kDetectors) detect();
  if (list) *list = &avProductList;
  return avProductList.empty() ? 0 : 1;
}
