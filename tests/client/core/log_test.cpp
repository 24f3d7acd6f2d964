/*
 * Tests the client's two logs, client.log for LogError and LogInfo and userlog.log for LogUser.
 * Both are UTF-16LE files of "[LEVEL][time]message" lines ending in CR LF, with a byte-order mark
 * only on an empty file. OpenLogFiles opens both in a folder and CloseLogFiles ends them.
 * SetLogTimeSource replaces the clock so lines can be compared byte for byte. The tests also cover
 * file modes, format and line size limits, lines from many threads, failures reported on the
 * terminal, the signal-handler time, LogSafeText escaping and LogRateLimit.
 */
#include "client/core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/other_user.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

using testsupport::FromUtf16LeBytes;
using testsupport::ReadFileBytes;
using testsupport::TempTree;

namespace {

// FF FE, the UTF-16 little-endian byte-order mark.
const std::string kBom = "\xFF\xFE";

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override { OpenLogFiles(tree.path()); }
  // The fixed time source is cleared so a later test does not get this test's clock.
  void TearDown() override {
    CloseLogFiles();
    SetLogTimeSource(nullptr);
  }
  std::string ClientBytes() const { return ReadFileBytes(tree.File("client.log")); }
  std::string UserBytes() const { return ReadFileBytes(tree.File("userlog.log")); }
  // The lines of a log, without the byte-order mark, each with its CR LF.
  static std::vector<std::string> Lines(const std::string& bytes) {
    // The mark is stripped only when present, because a file that already held text gets none.
    // Lines keep their CR LF, and a last piece without CR LF is still returned so a cut line
    // shows.
    std::string text = FromUtf16LeBytes(bytes.substr(bytes.compare(0, 2, kBom) == 0 ? 2 : 0));
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        lines.push_back(text.substr(pos));
        break;
      }
      lines.push_back(text.substr(pos, end + 2 - pos));
      pos = end + 2;
    }
    return lines;
  }
  TempTree tree;
};

// WriteLog takes the level as a value, so table cases can choose it at run time; the format
// attribute keeps printf argument checks.
void LogAt(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogAt(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(level, format, args);
  va_end(args);
}

// 2026-03-04 05:06:07.007 local time.
void FixedTime(timespec* now) {
  // tm_isdst = -1 lets mktime settle daylight saving for the zone. 7,000,999 ns prints as "007",
  // which shows the milliseconds are cut, not rounded.
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  now->tv_sec = mktime(&t);
  now->tv_nsec = 7 * 1000000 + 999;
}

std::string Repeat(const std::string& unit, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += unit;
  return s;
}

}  // namespace

// "中" is three UTF-8 bytes but one UTF-16 unit in the file, and each file starts with a single
// mark.
TEST_F(LogFiles, LineCarriesLevelPaddedTimeAndMessageInUtf16) {
  SetLogTimeSource(FixedTime);
  LogInfo("Client exited: %d", -1);
  LogError("x%sy", "中");
  LogUser("%s %d", "client existed with", 0);
  EXPECT_EQ(ClientBytes(), kBom + testsupport::Utf16LeBytes(
                                      "[INFOR][2026-03-04 05:06:07 007]Client exited: -1\r\n"
                                      "[ERROR][2026-03-04 05:06:07 007]x中y\r\n"));
  EXPECT_EQ(UserBytes(), kBom + testsupport::Utf16LeBytes(
                                    "[USER][2026-03-04 05:06:07 007]client existed with 0\r\n"));
}

// The client's log carries the session id: new logs are readable by their owner only.
TEST_F(LogFiles, NewLogsAreReadableByTheirOwnerOnly) {
  // A 32-character value like a session id, written before the modes are checked.
  LogInfo("Cookie: %s", "0123456789abcdef0123456789abcdef");
  for (const char* name : {"client.log", "userlog.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tree.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// A log that others could read before (an older version's, or one an editor saved) is
// owner-only from the next start on, with its lines kept; whoever opened it while they
// could reads none of the new lines.
TEST_F(LogFiles, ALogThatOthersCouldReadIsOwnerOnlyFromTheNextStart) {
  // Checking that another user cannot open the file needs root to switch users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);  // other users reach the files
  const std::string old = kBom + testsupport::Utf16LeBytes("[INFOR][2026-03-04 05:06:07 007]old line\r\n");
  // Each mode lets group or others read, and each is turned into 0600.
  for (mode_t mode : {0644, 0640, 0604, 0666}) {
    CloseLogFiles();
    int earlier[2];
    const char* names[2] = {"client.log", "userlog.log"};
    for (int i = 0; i < 2; ++i) {
      testsupport::WriteFileBytes(tree.File(names[i]), old);
      ASSERT_EQ(::chmod(tree.File(names[i]).c_str(), mode), 0);
      // This descriptor is opened before the reopen. Reading only the old bytes through it means
      // the new lines went to a file other than the one it holds, while the path now shows old and
      // new lines.
      earlier[i] = ::open(tree.File(names[i]).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(earlier[i], 0);
    }
    OpenLogFiles(tree.path());
    LogInfo("Cookie: %s", "0123456789abcdef0123456789abcdef");
    LogUser("%s", "The vpn server address: 198.18.0.1:4433");
    for (int i = 0; i < 2; ++i) {
      const std::string name = names[i];
      struct stat st {};
      ASSERT_EQ(::stat(tree.File(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " was " << std::oct << mode;
      const std::string now = ReadFileBytes(tree.File(name));
      EXPECT_EQ(now.compare(0, old.size(), old), 0) << name << ": the earlier lines are lost";
      EXPECT_EQ(Lines(now).size(), 2u) << name;
      std::string seen(4096, '\0');
      const ssize_t n = ::read(earlier[i], seen.data(), seen.size());
      ::close(earlier[i]);
      EXPECT_EQ(seen.substr(0, n > 0 ? static_cast<size_t>(n) : 0), old) << name << ": read through an old descriptor";
      const std::string path = tree.File(name);
      // The other user's open is refused with EACCES, not only by the mode bits this process sees.
      EXPECT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                       [&] { return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
                0)
          << name << " was " << std::oct << mode;
    }
  }
}

TEST_F(LogFiles, MarkIsWrittenOnlyToAnEmptyFile) {
  LogInfo("first");
  CloseLogFiles();
  OpenLogFiles(tree.path());
  LogInfo("second");
  std::string bytes = ClientBytes();
  ASSERT_EQ(bytes.compare(0, 2, kBom), 0);
  EXPECT_EQ(bytes.find(kBom, 2), std::string::npos);
  EXPECT_EQ(Lines(bytes).size(), 2u);
  // A file that already holds text (even without a mark) gets none either.
  CloseLogFiles();
  // Text with no mark counts as content, so no mark is put in front of it.
  testsupport::WriteFileBytes(tree.File("client.log"), testsupport::Utf16LeBytes("old\r\n"));
  OpenLogFiles(tree.path());
  LogInfo("third");
  EXPECT_NE(ClientBytes().compare(0, 2, kBom), 0);
}

// The level word plus the format may take 98 UTF-16 units. ERROR and INFOR have five letters and
// allow 93, while USER has four and allows 94. A CJK character counts as one unit. LogFormatFits
// must agree with what is actually written.
TEST_F(LogFiles, CallerFormatLimitDependsOnTheLevelWord) {
  struct Case {
    int level;
    size_t units;
    const char* unit;  // one UTF-16 unit, narrow or not
    bool written;
  } cases[] = {
      {LOG_ERROR, 93, "e", true},  {LOG_ERROR, 94, "e", false},
      {LOG_INFOR, 93, "i", true},  {LOG_INFOR, 94, "i", false},
      {LOG_USER, 94, "u", true},   {LOG_USER, 95, "u", false},
      {LOG_ERROR, 93, "中", true}, {LOG_ERROR, 94, "中", false},
  };
  for (const Case& c : cases) {
    std::string format = Repeat(c.unit, c.units);
    std::string before = c.level == LOG_USER ? UserBytes() : ClientBytes();
    // The trailing 0 matches no conversion, since the units contain no '%'.
    LogAt(c.level, format.c_str(), 0);
    std::string after = c.level == LOG_USER ? UserBytes() : ClientBytes();
    EXPECT_EQ(after.size() > before.size(), c.written)
        << "level " << c.level << ", " << c.units << " units of " << c.unit;
    EXPECT_EQ(LogFormatFits(c.level, format.c_str()), c.written)
        << "level " << c.level << ", " << c.units << " units of " << c.unit;
  }
}

TEST_F(LogFiles, LineOf1023UnitsIsWrittenAndLongerOneDroppedWhole) {
  // "[ERROR][yyyy-mm-dd hh:mm:ss mmm]" is 32 units, CR LF 2: 989 message units fill 1023.
  struct Case {
    int level;
    size_t messageUnits;
    const char* unit;
    bool written;
  } cases[] = {
      {LOG_ERROR, 989, "a", true}, {LOG_ERROR, 990, "a", false},
      {LOG_USER, 990, "b", true},  {LOG_USER, 991, "b", false},
      {LOG_INFOR, 989, "汉", true}, {LOG_INFOR, 990, "汉", false},
      {LOG_INFOR, 5000, "c", false},
  };
  // USER's shorter prefix leaves 990 units. A 5000-unit message adds nothing at all, so an
  // over-long line is dropped, not cut.
  for (const Case& c : cases) {
    std::string message = Repeat(c.unit, c.messageUnits);
    std::string before = c.level == LOG_USER ? UserBytes() : ClientBytes();
    LogAt(c.level, "%s", message.c_str());
    std::string after = c.level == LOG_USER ? UserBytes() : ClientBytes();
    if (c.written) {
      ASSERT_GT(after.size(), before.size());
      // 1023 units take 2046 bytes in UTF-16.
      EXPECT_EQ(after.size() - before.size(), 1023u * 2) << c.messageUnits << " of " << c.unit;
    } else {
      EXPECT_EQ(after.size(), before.size()) << c.messageUnits << " of " << c.unit;
    }
  }
}

TEST_F(LogFiles, UserLinesGoToUserlogAndTheOthersToClientLog) {
  LogUser("u");
  LogError("e");
  LogInfo("i");
  auto client = Lines(ClientBytes());
  auto user = Lines(UserBytes());
  ASSERT_EQ(client.size(), 2u);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(client[0].substr(0, 7), "[ERROR]");
  EXPECT_EQ(client[1].substr(0, 7), "[INFOR]");
  EXPECT_EQ(user[0].substr(0, 6), "[USER]");
}

// 8 threads of 150 lines give 1200 lines. Each must match the whole shape and each thread and line
// pair must appear once, so no line is split, mixed or lost.
TEST_F(LogFiles, LinesFromManyThreadsNeverMixInsideALine) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) LogInfo("thread %d line %d %s", t, i, "----------------");
    });
  for (auto& th : threads) th.join();
  std::regex shape(R"(^\[INFOR\]\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \d{3}\]thread (\d+) line (\d+) -{16}\r\n$)");
  std::map<std::pair<int, int>, int> seen;
  for (const std::string& line : Lines(ClientBytes())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1);
}

TEST(LogWithoutFiles, LoggingToAFolderThatCannotBeOpenedDoesNothing) {
  TempTree tree;
  std::string missing = tree.File("no/such/folder/");
  // Opening fails; the later calls must write nothing and must not fail.
  OpenLogFiles(missing);
  LogError("lost %d", 1);
  LogUser("lost");
  CloseLogFiles();
  EXPECT_FALSE(testsupport::FileExists(missing + "client.log"));
}

// A log that cannot be opened is told on the terminal once, with its path and the
// system's text; a folder that takes neither log says it in one line.
TEST(LogWithoutFiles, ALogThatCannotBeOpenedIsToldOnceWithItsPath) {
  TempTree tree;
  const std::string missing = tree.File("no/such/folder/");
  // A folder in one log's place: only the other opens.
  const std::string noUserLog = tree.File("no-user-log/");
  const std::string noClientLog = tree.File("no-client-log/");
  // A folder named after one log makes only that open fail, with "Is a directory", while the other
  // log opens.
  for (const std::string& folder : {noUserLog + "userlog.log", noClientLog + "client.log"})
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const struct {
    const char* name;
    std::string folder;
    std::vector<std::string> said;
    bool clientWorks;
  } cases[] = {
      {"no folder", missing,
       {"cannot open the logs " + missing + "client.log and " + missing +
        "userlog.log: No such file or directory; their lines are lost"},
       false},
      {"no user log", noUserLog,
       {"cannot open the log " + noUserLog + "userlog.log: Is a directory; its lines are lost"}, true},
      {"no client log", noClientLog,
       {"cannot open the log " + noClientLog + "client.log: Is a directory; its lines are lost"}, false},
  };
  // Three log calls follow each open, yet each case expects one terminal line. When both logs
  // fail, one line names both paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testsupport::StandardErrorTo errors(tree.File("errors.txt"));
      OpenLogFiles(c.folder);
      LogError("lost %d", 1);
      LogUser("lost");
      LogUser("lost again");
    }
    EXPECT_EQ(testsupport::TerminalTexts(tree.File("errors.txt")), c.said);
    // Only client.log decides this; a missing userlog.log leaves it true.
    EXPECT_EQ(ClientLogWorks(), c.clientWorks);
    CloseLogFiles();
  }
}

// A line the file does not take (a full disk, a size limit) is told once, with the
// path and the system's text; from then on the client's log is no longer the place
// the terminal sends the user to.
TEST_F(LogFiles, ALineTheFileDoesNotTakeIsToldOnce) {
  // More than the terminal's line takes, which the limit below holds too.
  for (int i = 0; i < 40; ++i) LogError("a line before %d", i);
  ASSERT_TRUE(ClientLogWorks());
  const size_t written = ClientBytes().size();
  // Files of this process may grow no further: the next line's write fails.
  struct sigaction ignore {}, saved {};
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{}, before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  limit = before;
  // The limit equals what is already written, so any further byte fails.
  limit.rlim_cur = written;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  {
    testsupport::StandardErrorTo errors(tree.File("errors.txt"));
    LogError("lost %d", 2);
    LogInfo("lost %d", 3);
  }
  // Limit and signal are restored before the checks, so a failing assert cannot leave them in
  // place.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
  // Two lines fail, but the loss is told once.
  EXPECT_EQ(testsupport::TerminalTexts(tree.File("errors.txt")),
            std::vector<std::string>{"cannot write the log " + tree.File("client.log") +
                                     ": File too large; its lines are lost"});
  EXPECT_FALSE(ClientLogWorks());
  // The size is unchanged, so no part of a line got in.
  EXPECT_EQ(ClientBytes().size(), written);
}

// The crash handler's lines and dump names take their local time without the C
// library's time functions; for a zone without daylight saving (the offset found when
// the logs opened holds all year) they agree with it to the millisecond.
TEST(SignalHandlerTime, AgreesWithTheLibrarysLocalTime) {
  // Zones with no daylight saving, including negative offsets and one of 5:45. POSIX TZ strings
  // invert the sign, so "CST-8" is eight hours ahead. The moments include negative times and times
  // beyond 32 bits.
  const char* zones[] = {"UTC0", "CST-8", "EST5", "NPT-5:45", "HST10"};
  const long long moments[] = {0,          951782400,  951868799,  1709164800, 1735689599,
                               1735689600, 4102444800, -86401,     2147483647, 32503680000};
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone ? savedZone : "";
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    TempTree tree;
    // The offset is read when the logs open, so tzset must run first.
    OpenLogFiles(tree.path());  // takes the zone's offset
    for (long long moment : moments) {
      // 123,456,789 ns must give 123 ms, cut and not rounded.
      timespec now{static_cast<time_t>(moment), 123456789};
      tm expected{};
      const time_t seconds = now.tv_sec;
      ASSERT_NE(localtime_r(&seconds, &expected), nullptr);
      const LogTime t = LocalTimeFromSignalHandler(now);
      const std::string at = std::string(zone) + " " + std::to_string(moment);
      EXPECT_EQ(t.year, expected.tm_year + 1900) << at;
      EXPECT_EQ(t.month, expected.tm_mon + 1) << at;
      EXPECT_EQ(t.day, expected.tm_mday) << at;
      EXPECT_EQ(t.hour, expected.tm_hour) << at;
      EXPECT_EQ(t.minute, expected.tm_min) << at;
      EXPECT_EQ(t.second, expected.tm_sec) << at;
      EXPECT_EQ(t.millisecond, 123) << at;
    }
    CloseLogFiles();
  }
  // TZ goes back to its earlier value or stays unset, and tzset makes the library see it.
  if (savedZone) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(LogFiles, SignalHandlerLineHasTheLinesFormat) {
  SetLogTimeSource(FixedTime);
  LogInfo("first");
  // The number is appended in decimal after the text, with the same prefix and fixed time as an
  // ordinary line.
  LogInfoFromSignalHandler("Client terminated with unhandled exception: ", 11);
  EXPECT_EQ(ClientBytes(), kBom + testsupport::Utf16LeBytes(
                                      "[INFOR][2026-03-04 05:06:07 007]first\r\n"
                                      "[INFOR][2026-03-04 05:06:07 007]Client terminated with unhandled exception: 11\r\n"));
}

// Another user's text stays within its one line and its size: no byte of it can end
// the line or pass for a line of its own, and a cut never splits a character or an
// escape.
TEST(LogSafeText, EscapesControlBytesAndCutsWhole) {
  // Example: "abcdefgh" with max 6 keeps "abc" plus the three-byte "...". "abc\ndefgh" with max 7
  // drops the whole "\n" escape rather than keeping half of it. With max 2 there is no room for
  // the mark, so the result is empty.
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string logged;
  } cases[] = {
      {"plain text", "no such table: moz_places", 100, "no such table: moz_places"},
      {"a forged line", "x\r\n[INFOR][2026-01-01 00:00:00 000]forged", 100,
       "x\\r\\n[INFOR][2026-01-01 00:00:00 000]forged"},
      {"tab, backslash, other controls", std::string("a\tb\\c\x01\x1b[2J\x7f") + std::string(1, '\0') + "z", 100,
       "a\\tb\\\\c\\x01\\x1b[2J\\x7f\\x00z"},
      {"UTF-8 kept", "\xe4\xb8\xad\xe6\x96\x87", 100, "\xe4\xb8\xad\xe6\x96\x87"},
      {"exactly the size", "abcdef", 6, "abcdef"},
      {"cut", "abcdefgh", 6, "abc..."},
      {"cut before an escape", "ab\ncdefgh", 7, "ab\\n..."},
      {"an escape is not split", "abc\ndefgh", 7, "abc..."},
      {"a character is not split", "ab\xe4\xb8\xad\xe6\x96\x87", 7, "ab..."},
      {"no room for the mark", "abcdef", 2, ""},
      {"C1 control as a character", "a\xc2\x9b" "2Jb", 100, "a\\xc2\\x9b2Jb"},
      {"C1 control as a lone byte", "a\x9b" "2Jb", 100, "a\\x9b2Jb"},
      {"overlong line end", "a\xc0\x8a" "b", 100, "a\\xc0\\x8ab"},
      {"a lead byte with too many continuations", "\xc3\xa9\xa9" "z", 100, "\xc3\xa9\\xa9z"},
      {"a character cut off at the end", "a\xe4\xb8", 100, "a\\xe4\\xb8"},
      {"a lone byte of no character", "a\xff" "b", 100, "a\\xffb"},
      {"a longer form of a character", "a\xe0\x82\xa0" "b", 100, "a\\xe0\\x82\\xa0b"},
      {"a UTF-16 surrogate", "a\xed\xa0\x80" "b", 100, "a\\xed\\xa0\\x80b"},
      {"U+FFFD itself kept", "a\xef\xbf\xbd" "b", 100, "a\xef\xbf\xbd" "b"},
      {"an escaped byte is not split", "ab\x9b" "cdefg", 7, "ab..."},
      {"the last C1 control", "a\xc2\x9f" "b", 100, "a\\xc2\\x9fb"},
      {"the first character past C1 kept", "a\xc2\xa0" "b", 100, "a\xc2\xa0" "b"},
      {"a right-to-left override", "exe.\xe2\x80\xae" "txt", 100, "exe.\\xe2\\x80\\xaetxt"},
      {"embeddings and pop", "\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac", 100,
       "\\xe2\\x80\\xaaa\\xe2\\x80\\xabb\\xe2\\x80\\xac"},
      {"isolates", "\xe2\x81\xa6" "a\xe2\x81\xa9", 100, "\\xe2\\x81\\xa6a\\xe2\\x81\\xa9"},
      {"marks", "\xe2\x80\x8e" "a\xe2\x80\x8f", 100, "\\xe2\\x80\\x8ea\\xe2\\x80\\x8f"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", 100,
       "a\\xe2\\x80\\xa8" "b\\xe2\\x80\\xa9" "c"},
      {"a byte order mark", "\xef\xbb\xbf" "a", 100, "\\xef\\xbb\\xbf" "a"},
      {"characters beside the controls kept", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe", 100,
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
      {"an escaped character is not split", "ab\xe2\x80\xae" "cdefghijklmno", 16, "ab..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logged = LogSafeText(c.text, c.max);
    EXPECT_EQ(logged, c.logged);
    // Whatever is escaped or cut, the result never passes max bytes.
    EXPECT_LE(logged.size(), c.max);
  }
}

TEST(LogRateLimit, LetsOneLineThroughPerInterval) {
  LogRateLimit everyTime;
  // An interval of 0 lets every line through.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(everyTime.Allow(0)) << i;
  LogRateLimit perMinute;
  // Only the first call is let through; the later calls come well within the 60000 ms interval and
  // are refused.
  EXPECT_TRUE(perMinute.Allow(60000));
  EXPECT_FALSE(perMinute.Allow(60000));
  EXPECT_FALSE(perMinute.Allow(60000));
}
