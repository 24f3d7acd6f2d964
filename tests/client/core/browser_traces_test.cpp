// Browser trace cleaning on fixtures the test makes: a home with Firefox profiles
// (real SQLite databases, listed in profiles.ini), Internet Explorer's keys in a
// registry store, and a proc tree that says which browsers run.
#include "client/core/browser_traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/core/firefox_traces.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "resources/strings.h"
#include "support/client_log.h"
#include "support/other_user.h"
#include "support/stopped_child.h"
#include "support/temp_tree.h"

namespace {

using platform::Hive;
using testsupport::FileExists;

constexpr const char* kRelativeProfile = "abcd1234.default-esr";

// Runs body in a child process: its result, or -1 when it has not ended within ms
// (it is killed then) or did not end normally.
int RunWithin(uint64_t ms, int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  const uint64_t deadline = platform::TickCount64() + ms;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (platform::TickCount64() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    platform::SleepMs(20);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the waitable (may be null) is signalled within ms.
bool SignalledWithin(const platform::Waitable* w, int ms) {
  if (!w) return false;
  pollfd p{w->fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Message boxes: every request is kept and answered with the scripted button, and
// whether its dismiss was signalled when it was shown.
std::vector<MessageBoxRequest> boxes;
std::vector<bool> boxDismissed;
int boxAnswer = IDOK;
int RecordBox(const MessageBoxRequest& r) {
  boxes.push_back(r);
  boxDismissed.push_back(SignalledWithin(r.dismiss, 0));
  return boxAnswer;
}

// A user who answers OK after answerMs, unless the box is dismissed first (closed as
// unanswered, as the user interface does).
int answerMs = 0;
int AnswerLater(const MessageBoxRequest& r) {
  boxes.push_back(r);
  return SignalledWithin(r.dismiss, answerMs) ? IDCANCEL : IDOK;
}

// A process of the proc tree: its program file and the user it runs for.
void AddProcess(const std::string& proc, int pid, const std::string& program, uint32_t uid) {
  const std::string dir = proc + std::to_string(pid);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(program.c_str(), (dir + "/exe").c_str()), 0);
  testsupport::WriteFileBytes(dir + "/status", "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\n");
}

void MakeFolder(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
    }
    if (i < path.size()) cur.push_back(path[i]);
  }
}

void Sql(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The rows of a query, each as its columns joined by '|'.
std::vector<std::string> Rows(const std::string& database, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// A profile as a current Firefox leaves it, with a history that holds a bookmarked
// place, saved logins, the files of the other traces and files that are not traces.
void MakeProfile(const std::string& folder, const std::string& localFolder) {
  MakeFolder(folder);
  Sql(folder + "places.sqlite",
      "create table moz_places (id integer primary key, url text, title text, visit_count integer);"
      "create table moz_historyvisits (id integer primary key, place_id integer, visit_date integer);"
      "create table moz_bookmarks (id integer primary key, type integer, fk integer, parent integer, title text);"
      "insert into moz_places values (1, 'https://gw.example:4433/portal', 'Portal', 3),"
      " (2, 'https://intranet.example/wiki', 'Wiki', 1), (3, 'https://other.example/', 'Other', 2);"
      "insert into moz_historyvisits values (1, 1, 100), (2, 2, 200), (3, 3, 300), (4, 1, 400);"
      "insert into moz_bookmarks values (1, 2, null, 0, 'root'), (2, 1, 2, 1, 'Wiki');");
  Sql(folder + "signons.sqlite",
      "create table moz_logins (id integer primary key, hostname text, encryptedUsername text);"
      "insert into moz_logins values (1, 'https://gw.example:4433', 'u1'), (2, 'https://other.example', 'u2');");
  Sql(folder + "cookies.sqlite", "create table moz_cookies (id integer primary key, host text);"
                                 "insert into moz_cookies values (1, 'gw.example');");
  Sql(folder + "formhistory.sqlite", "create table moz_formhistory (id integer primary key, value text);");
  for (const char* name : {"cookies.sqlite-wal", "sessionstore.js", "sessionstore.jsonlz4", "logins.json",
                           "downloads.sqlite", "prefs.js", "key4.db", "Cookies.sqlite", "sessionstore.js.bak"})
    testsupport::WriteFileBytes(folder + name, "x");
  MakeFolder(folder + "sessionstore-backups");
  testsupport::WriteFileBytes(folder + "sessionstore-backups/recovery.jsonlz4", "x");
  MakeFolder(folder + "bookmarkbackups");
  testsupport::WriteFileBytes(folder + "bookmarkbackups/bookmarks.jsonlz4", "x");
  MakeFolder(localFolder + "cache2/entries");
  testsupport::WriteFileBytes(localFolder + "cache2/entries/0A1B", "cached page");
  testsupport::WriteFileBytes(localFolder + "cache2/index", "x");
  MakeFolder(localFolder + "startupCache");
  testsupport::WriteFileBytes(localFolder + "startupCache/startupCache.8.little", "x");
}

class BrowserTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    base = tree.path();
    home = base + "home/";
    MakeFolder(home);
    setenv("CORVANE_HOME_DIR", home.c_str(), 1);
    platform::SetStateRoot(tree.File("state"));
    platform::SetProcRoot(tree.File("proc"));
    MakeFolder(tree.File("proc"));
    ClientSettings = {};
    platform::CopyText(ClientSettings.host, "gw.example");
    ClientSettings.port = 4433;
    SetUiLanguage(kLanguageEnglish);
    boxes.clear();
    boxDismissed.clear();
    boxAnswer = IDOK;
    SetMessageBoxPresenter(RecordBox);
  }
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    platform::SetProcRoot("/proc");
    platform::SetStateRoot("");
    unsetenv("CORVANE_HOME_DIR");
  }

  std::string FirefoxFolder() const { return home + ".mozilla/firefox/"; }
  std::string RelativeProfile() const { return FirefoxFolder() + kRelativeProfile + "/"; }
  std::string RelativeLocal() const { return home + ".cache/mozilla/firefox/" + kRelativeProfile + "/"; }
  std::string AbsoluteProfile() const { return base + "elsewhere/work/"; }

  // Two profiles: one relative with its cache under ~/.cache, one named by its full
  // path with its cache inside.
  void MakeFirefox() {
    MakeProfile(RelativeProfile(), RelativeLocal());
    MakeProfile(AbsoluteProfile(), AbsoluteProfile());
    testsupport::WriteFileBytes(FirefoxFolder() + "profiles.ini",
                                "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                                "[Profile1]\nName=work\nIsRelative=0\nPath=" +
                                    AbsoluteProfile().substr(0, AbsoluteProfile().size() - 1) +
                                    "\n\n"
                                    "[Profile0]\nName=default-esr\nIsRelative=1\nPath=" +
                                    kRelativeProfile +
                                    "\nDefault=1\n\n"
                                    "[Install4F96D1932A9F858E]\nDefault=" +
                                    kRelativeProfile + "\nLocked=1\n");
  }

  // Internet Explorer's traces in the registry store, with entries of other sites.
  void MakeInternetExplorer() {
    platform::RegSetString(Hive::CurrentUser, kTypedUrlsKey, "url1", "https://gw.example:4433/");
    platform::RegSetString(Hive::CurrentUser, std::string(kIntelliFormsKey) + "\\Storage2", "abc", "x");
    platform::RegSetString(Hive::CurrentUser, std::string(kUrlHistoryKey) + "\\1", "Url", "https://gw.example:4433/");
    platform::RegSetString(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Main", "Start Page", "about:blank");
    const struct {
      const char* entry;
      const char* url;
    } entries[] = {
        {"gateway-page", "https://gw.example:4433/sslvpn/page.html"},
        {"gateway-image", "Visited: user@https://gw.example:4433/logo.png"},
        {"other-site", "https://other.example/index.html"},
        {"other-port", "https://gw.example:443/index.html"},
        {"other-letter-case", "https://GW.EXAMPLE:4433/index.html"},
    };
    MakeFolder(base + "cache");
    for (const auto& e : entries) {
      const std::string key = std::string(kUrlCacheKey) + "\\" + e.entry;
      platform::RegSetString(Hive::CurrentUser, key, kUrlCacheAddressValue, e.url);
      platform::RegSetString(Hive::CurrentUser, key, kUrlCacheFileValue, base + "cache/" + e.entry);
      testsupport::WriteFileBytes(base + "cache/" + e.entry, "cached");
    }
    MakeFolder(base + "Cookies/sub");
    testsupport::WriteFileBytes(base + "Cookies/user@gw.example[1].txt", "x");
    testsupport::WriteFileBytes(base + "Cookies/sub/index.dat", "x");
    platform::RegSetString(Hive::CurrentUser, kShellFoldersKey, kCookiesFolderValue, base + "Cookies");
  }

  bool FirefoxCleaned() const { return !FileExists(RelativeProfile() + "cookies.sqlite"); }
  bool IeCleaned() const { return !platform::RegKeyExists(Hive::CurrentUser, kTypedUrlsKey); }

  testsupport::TempTree tree;
  // Where the fixtures are made: the tree, or a case's own tree.
  std::string base;
  std::string home;
};

TEST_F(BrowserTraces, EachListedFirefoxProfileLosesExactlyItsTraces) {
  testsupport::ClientLog log(tree);
  MakeFirefox();
  ClientSettings.Firfox = 1;
  EXPECT_EQ(CleanBrowserTraces(), 1);
  EXPECT_TRUE(boxes.empty());
  for (const auto& [folder, local] : {std::pair{RelativeProfile(), RelativeLocal()},
                                     std::pair{AbsoluteProfile(), AbsoluteProfile()}}) {
    SCOPED_TRACE(folder);
    // History: only the bookmarked place stays, and every bookmark still finds its place.
    EXPECT_EQ(Rows(folder + "places.sqlite", "select id, url from moz_places"),
              std::vector<std::string>{"2|https://intranet.example/wiki"});
    EXPECT_TRUE(Rows(folder + "places.sqlite", "select id from moz_historyvisits").empty());
    EXPECT_EQ(Rows(folder + "places.sqlite", "select id, fk from moz_bookmarks"),
              (std::vector<std::string>{"1|NULL", "2|2"}));
    EXPECT_TRUE(Rows(folder + "places.sqlite",
                     "select b.id from moz_bookmarks b left join moz_places p on p.id = b.fk "
                     "where b.fk is not null and p.id is null")
                    .empty());
    EXPECT_TRUE(Rows(folder + "signons.sqlite", "select id from moz_logins").empty());
    for (const char* gone : {"cookies.sqlite", "cookies.sqlite-wal", "formhistory.sqlite", "sessionstore.js",
                             "sessionstore.jsonlz4", "logins.json", "downloads.sqlite", "sessionstore-backups"})
      EXPECT_FALSE(FileExists(folder + gone)) << gone;
    for (const char* kept : {"prefs.js", "key4.db", "Cookies.sqlite", "sessionstore.js.bak",
                             "bookmarkbackups/bookmarks.jsonlz4", "places.sqlite", "signons.sqlite"})
      EXPECT_TRUE(FileExists(folder + kept)) << kept;
    EXPECT_FALSE(FileExists(local + "cache2"));
    EXPECT_TRUE(FileExists(local + "startupCache/startupCache.8.little"));
  }
  EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
}

TEST_F(BrowserTraces, MissingDatabasesAreLoggedAndNeverCreated) {
  testsupport::ClientLog log(tree);
  MakeFolder(FirefoxFolder() + "empty.profile");
  testsupport::WriteFileBytes(FirefoxFolder() + "profiles.ini",
                              "[Profile0]\nName=empty\nIsRelative=1\nPath=empty.profile\n");
  ClientSettings.Firfox = 1;
  EXPECT_EQ(CleanBrowserTraces(), 1);
  EXPECT_FALSE(FileExists(FirefoxFolder() + "empty.profile/places.sqlite"));
  EXPECT_FALSE(FileExists(FirefoxFolder() + "empty.profile/signons.sqlite"));
  const std::string text = log.Text();
  size_t failures = 0;
  for (size_t at = text.find("Can't open database: unable to open database file"); at != std::string::npos;
       at = text.find("Can't open database: unable to open database file", at + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << text;
}

TEST_F(BrowserTraces, DatabaseErrorsAreLoggedAsTheLibrarysText) {
  testsupport::ClientLog log(tree);
  const std::string profile = FirefoxFolder() + "odd.profile/";
  MakeFolder(profile);
  // A history without its visits table, and a logins database without its table.
  Sql(profile + "places.sqlite",
      "create table moz_places (id integer primary key, url text);"
      "insert into moz_places values (1, 'https://gw.example:4433/');");
  Sql(profile + "signons.sqlite", "create table other (id integer);");
  testsupport::WriteFileBytes(FirefoxFolder() + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=odd.profile\n");
  ClientSettings.Firfox = 1;
  CleanBrowserTraces();
  EXPECT_TRUE(log.Contains("SQL delete moz_historyvisits error: no such table: moz_historyvisits")) << log.Text();
  EXPECT_TRUE(log.Contains("SQL delete moz_logins error: no such table: moz_logins")) << log.Text();
  // The steps are independent: the places went all the same.
  EXPECT_TRUE(Rows(profile + "places.sqlite", "select id from moz_places").empty());
}

// The user writes the error texts of their own databases: a text that carries line
// breaks and a line of the log's own form stays within its one line, and many profiles
// that all fail fill the log no further than its bound.
TEST_F(BrowserTraces, TheUsersErrorTextsStayWithinTheirLinesAndBound) {
  testsupport::ClientLog log(tree);
  const std::string forged = "[INFOR][2026-01-01 00:00:00 000]Client exited: 0";
  const std::string profile = FirefoxFolder() + "forged.profile/";
  MakeFolder(profile);
  Sql(profile + "places.sqlite",
      "create table moz_places (id integer primary key, url text);"
      "insert into moz_places values (1, 'https://gw.example:4433/');"
      "create trigger hold before delete on moz_places begin select raise(abort, 'refused\r\n" +
          forged + "\r\n" + std::string(4000, 'x') + "'); end;");
  std::string list = "[Profile0]\nIsRelative=1\nPath=forged.profile\n";
  // Each of these profiles has neither database: two lines each.
  constexpr size_t kEmptyProfiles = kMaxCleaningLogLines;
  for (size_t i = 1; i <= kEmptyProfiles; ++i) {
    MakeFolder(FirefoxFolder() + "empty" + std::to_string(i));
    list += "[Profile" + std::to_string(i) + "]\nIsRelative=1\nPath=empty" + std::to_string(i) + "\n";
  }
  testsupport::WriteFileBytes(FirefoxFolder() + "profiles.ini", list);
  ClientSettings.Firfox = 1;
  EXPECT_EQ(CleanBrowserTraces(), 1);

  EXPECT_TRUE(log.Contains("SQL delete moz_places error: refused\\r\\n" + forged + "\\r\\nxxx")) << log.Text();
  size_t cleaningLines = 0;
  for (const testsupport::LogLine& line : log.Lines()) {
    EXPECT_NE(line.message, "Client exited: 0") << "the user's text made a line of its own";
    EXPECT_LE(line.message.size(), kMaxCleaningLogTextBytes + 64) << line.message;
    if (line.message.starts_with("SQL delete") || line.message.starts_with("Can't open database")) ++cleaningLines;
  }
  // The forged profile gives three lines (its visits table and its logins database are
  // missing too), the empty ones two each.
  EXPECT_EQ(cleaningLines, kMaxCleaningLogLines) << log.Text();
  EXPECT_TRUE(log.Contains(std::to_string(3 + 2 * kEmptyProfiles - kMaxCleaningLogLines) +
                           " more lines of the cleaning were not logged"))
      << log.Text();
}

TEST_F(BrowserTraces, RunningBrowserIsAskedAboutFirst) {
  // The user at the desktop, and another local user.
  const uint32_t mine = platform::FindDesktopUser().uid;
  const uint32_t theirs = mine + 1;
  struct Running {
    std::string program;
    uint32_t uid;
  };
  struct Case {
    const char* name;
    bool ie, firefox;
    std::vector<Running> running;
    int answer;
    bool asked;
    int result;
    bool ieCleaned, firefoxCleaned;
  } cases[] = {
      {"both off: nothing", false, false, {{"/usr/lib/firefox-esr/firefox-esr", mine}}, IDOK, false, 1, false, false},
      {"nothing runs", true, true, {{"/usr/bin/bash", mine}}, IDOK, false, 1, true, true},
      {"Firefox runs, OK", false, true, {{"/usr/lib/firefox-esr/firefox-esr", mine}}, IDOK, true, 1, false, true},
      {"Firefox runs, Cancel", false, true, {{"/usr/lib/firefox/firefox", mine}}, IDCANCEL, true, 0, false, false},
      {"Explorer runs, Cancel keeps Firefox's too", true, true, {{"/win/IEXPLORE.EXE", mine}}, IDCANCEL, true, 0,
       false, false},
      {"only Firefox runs, Explorer on", true, false, {{"/usr/lib/firefox/firefox", mine}}, IDOK, false, 1, true,
       false},
      {"box cannot be shown", false, true, {{"/opt/firefox/firefox-bin", mine}}, 0, true, 0, false, false},
      {"another user's browsers are not asked about", true, true,
       {{"/usr/lib/firefox/firefox", theirs}, {"/win/iexplore.exe", theirs}}, IDCANCEL, false, 1, true, true},
      {"the user's own Firefox beside another's", false, true,
       {{"/usr/lib/firefox/firefox", theirs}, {"/usr/lib/firefox/firefox", mine}}, IDCANCEL, true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree caseTree;
    base = caseTree.path();
    home = base + "home/";
    setenv("CORVANE_HOME_DIR", home.c_str(), 1);
    platform::SetStateRoot(caseTree.File("state"));
    const std::string proc = caseTree.File("proc/");
    MakeFolder(proc);
    platform::SetProcRoot(proc);
    int pid = 1000;
    for (const Running& r : c.running) AddProcess(proc, pid++, r.program, r.uid);
    MakeFirefox();
    MakeInternetExplorer();
    ClientSettings.IE = c.ie;
    ClientSettings.Firfox = c.firefox;
    boxes.clear();
    boxDismissed.clear();
    boxAnswer = c.answer;

    platform::Event hurry(true, false);
    EXPECT_EQ(CleanBrowserTraces(&hurry), c.result);
    ASSERT_EQ(boxes.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(boxes[0].text, "Please make sure the browser is closed before clicking the OK button.");
      EXPECT_EQ(boxes[0].flags, MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL);
      EXPECT_FALSE(boxDismissed[0]) << "the question was closed before it was asked";
    }
    EXPECT_EQ(IeCleaned(), c.ieCleaned);
    EXPECT_EQ(FirefoxCleaned(), c.firefoxCleaned);
  }
}

// Nobody at the desktop holds the exit with the question: it closes as cancelled once its
// time is up or a stop request comes, and only an answer in time is taken.
TEST_F(BrowserTraces, TheQuestionClosesAsCancelledAtItsLimitOrOnAStopRequest) {
  SetMessageBoxPresenter(AnswerLater);
  const struct {
    const char* name;
    uint32_t limitMs;
    bool hurry;
    int userAnswersMs;
    int result;
  } cases[] = {
      {"answered in time", kCloseBrowserQuestionMs, false, 100, IDOK},
      {"nobody answers", 200, false, 20000, IDCANCEL},
      {"a stop request", kCloseBrowserQuestionMs, true, 20000, IDCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Event hurry(true, c.hurry);
    answerMs = c.userAnswersMs;
    boxes.clear();
    EXPECT_EQ(AskToCloseBrowser(&hurry, c.limitMs), c.result);
    EXPECT_EQ(boxes.size(), 1u);
  }
  answerMs = 200;
  EXPECT_EQ(AskToCloseBrowser(nullptr, 50), IDCANCEL) << "without a hurry event the limit still holds";
}

TEST_F(BrowserTraces, InternetExplorerLosesTheGatewaysCacheAndItsKeys) {
  MakeInternetExplorer();
  EXPECT_EQ(CleanIeTraces(), 1);
  for (const char* key : {kTypedUrlsKey, kIntelliFormsKey, kUrlHistoryKey})
    EXPECT_FALSE(platform::RegKeyExists(Hive::CurrentUser, key)) << key;
  EXPECT_TRUE(platform::RegKeyExists(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Main"));
  EXPECT_FALSE(FileExists(tree.File("Cookies")));
  // Entries whose address holds "gw.example:4433" go with their cached files.
  const struct {
    const char* entry;
    bool kept;
  } entries[] = {{"gateway-page", false},
                 {"gateway-image", false},
                 {"other-site", true},
                 {"other-port", true},
                 {"other-letter-case", true}};
  for (const auto& e : entries) {
    EXPECT_EQ(platform::RegKeyExists(Hive::CurrentUser, std::string(kUrlCacheKey) + "\\" + e.entry), e.kept)
        << e.entry;
    EXPECT_EQ(FileExists(tree.File("cache/") + e.entry), e.kept) << e.entry;
  }
}

TEST_F(BrowserTraces, CookiesFolderIsRemovedOnlyWhenNamedInFull) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {{"relative", "Cookies"}, {"the root", "/"}, {"empty", ""}};
  MakeFolder(tree.File("Cookies"));
  for (const auto& c : cases) {
    platform::RegSetString(Hive::CurrentUser, kShellFoldersKey, kCookiesFolderValue, c.value);
    ASSERT_EQ(::chdir(tree.path().c_str()), 0);
    CleanIeTraces();
    EXPECT_TRUE(FileExists(tree.File("Cookies"))) << c.name;
  }
}

TEST_F(BrowserTraces, FolderTreesGoWithoutFollowingLinks) {
  const std::string outside = tree.File("outside/");
  MakeFolder(outside + "deep");
  testsupport::WriteFileBytes(outside + "deep/keep.txt", "x");
  const std::string folder = tree.File("doomed/");
  MakeFolder(folder + "a/b/c");
  testsupport::WriteFileBytes(folder + "a/b/c/file", "x");
  testsupport::WriteFileBytes(folder + "top", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "a/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "deep/keep.txt").c_str(), (folder + "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), tree.File("linked-folder").c_str()), 0);

  EXPECT_EQ(IsDirectoryPath(tree.File("linked-folder")), 0);
  EXPECT_EQ(DeleteDirectoryTree(tree.File("linked-folder")), 0);
  EXPECT_EQ(IsDirectoryPath(tree.File("doomed")), 1);
  EXPECT_EQ(DeleteDirectoryTree(tree.File("doomed")), 1);
  EXPECT_FALSE(FileExists(tree.File("doomed")));
  EXPECT_TRUE(FileExists(outside + "deep/keep.txt"));
  EXPECT_EQ(DeleteDirectoryTree(tree.File("doomed")), 0);
}

// The client runs as root for the user at the desktop: what the cleaning reaches is
// what that user may change, wherever their profile list points.
TEST_F(BrowserTraces, ProfilesAreCleanedWithTheDesktopUsersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  home = start.home();
  MakeFirefox();
  // The user owns their home's files; the absolute profile their list names lies in a
  // folder only root may change.
  ASSERT_EQ(std::system(("chown -R 64012:64012 '" + home + "'").c_str()), 0);
  ClientSettings.Firfox = 1;
  EXPECT_EQ(CleanBrowserTraces(), 1);
  EXPECT_FALSE(FileExists(RelativeProfile() + "cookies.sqlite"));
  EXPECT_FALSE(FileExists(RelativeLocal() + "cache2"));
  EXPECT_TRUE(Rows(RelativeProfile() + "places.sqlite", "select id from moz_historyvisits").empty());
  EXPECT_TRUE(FileExists(AbsoluteProfile() + "cookies.sqlite"));
  EXPECT_TRUE(FileExists(AbsoluteProfile() + "cache2/index"));
  EXPECT_EQ(Rows(AbsoluteProfile() + "signons.sqlite", "select count(*) from moz_logins"),
            std::vector<std::string>{"2"});
}

// The desktop user links their Firefox and cache folders to another user's: that
// user's history, logins and cache stay as they are.
TEST_F(BrowserTraces, LinksIntoAnotherUsersHomeCleanNothingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  using testsupport::kDesktopUser;
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  // The other user's home, with a profile of theirs, as only they may read it.
  home = tree.File("victim/");
  MakeFirefox();
  ASSERT_EQ(std::system(("chown -R 64011:64011 '" + home + "' && chmod 0700 '" + home + "'").c_str()), 0);
  const std::string victimFirefox = home + ".mozilla", victimCache = home + ".cache";
  // A home others may pass through, as many are.
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] {
              return ::chmod(start.home().c_str(), 0711) == 0 &&
                             ::symlink(victimFirefox.c_str(), (start.home() + ".mozilla").c_str()) == 0 &&
                             ::symlink(victimCache.c_str(), (start.home() + ".cache").c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  ClientSettings.Firfox = 1;
  EXPECT_EQ(CleanBrowserTraces(), 1);
  EXPECT_TRUE(FileExists(RelativeProfile() + "cookies.sqlite"));
  EXPECT_TRUE(FileExists(RelativeLocal() + "cache2/index"));
  EXPECT_EQ(Rows(RelativeProfile() + "places.sqlite", "select count(*) from moz_historyvisits"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(Rows(RelativeProfile() + "signons.sqlite", "select count(*) from moz_logins"),
            std::vector<std::string>{"2"});
}

// What the user leaves at the profile list's name instead of a file neither blocks the
// client's exit nor fills its memory: the cleaning ends, having cleaned nothing.
TEST_F(BrowserTraces, AProfileListThatIsNoRegularFileEndsTheCleaningAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  using testsupport::kDesktopUser;
  const struct {
    const char* name;
    bool fifo;  // else a link to /dev/zero
  } cases[] = {{"a FIFO without a writer", true}, {"a link to /dev/zero", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree caseTree;
    testsupport::DesktopUserStart start(caseTree.path());
    ASSERT_TRUE(start.ok());
    const std::string list = start.home() + ".mozilla/firefox/profiles.ini";
    ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] {
                if (::mkdir((start.home() + ".mozilla").c_str(), 0700) != 0 ||
                    ::mkdir((start.home() + ".mozilla/firefox").c_str(), 0700) != 0)
                  return 1;
                return (c.fifo ? ::mkfifo(list.c_str(), 0600) : ::symlink("/dev/zero", list.c_str())) == 0 ? 0 : 1;
              }),
              0);
    ClientSettings.Firfox = 1;
    // In a child, so that a cleaning that hangs or grows without end fails the case
    // instead of the whole test program. Well within the cleaning's own limit: a
    // cleaning that waited on the list until that limit ended it fails too.
    EXPECT_EQ(RunWithin(kCleaningLimitMs / 2, [] { return CleanBrowserTraces() == 1 ? 0 : 1; }), 0);
  }
}

// Internet Explorer's cached pages and cookies folder lie in the desktop user's
// profile: they go with that user's rights, so a folder on their paths that the user
// made a link to root's files leads nowhere; the user's own files go.
TEST_F(BrowserTraces, InternetExplorersFilesGoWithTheDesktopUsersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  using testsupport::kDesktopUser;
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  const std::string rootOnly = tree.File("root-only/");
  MakeFolder(rootOnly + "Cookies");
  testsupport::WriteFileBytes(rootOnly + "page", "root's");
  testsupport::WriteFileBytes(rootOnly + "Cookies/index.dat", "root's");
  const std::string home = start.home();
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] {
              const auto make = [](const std::string& file) {
                return ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0;
              };
              return ::symlink(rootOnly.c_str(), (home + "ie").c_str()) == 0 &&
                             ::mkdir((home + "mine").c_str(), 0700) == 0 &&
                             ::mkdir((home + "mine/Cookies").c_str(), 0700) == 0 && make(home + "mine/page") &&
                             make(home + "mine/Cookies/index.dat")
                         ? 0
                         : 1;
            }),
            0);
  const struct {
    const char* name;
    std::string folder;  // holds "page" and "Cookies/"
    bool removed;
  } cases[] = {{"through the user's link to root's folder", home + "ie/", false},
               {"the user's own", home + "mine/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(kUrlCacheKey) + "\\gateway-page";
    platform::RegSetString(Hive::CurrentUser, key, kUrlCacheAddressValue, "https://gw.example:4433/sslvpn/page.html");
    platform::RegSetString(Hive::CurrentUser, key, kUrlCacheFileValue, c.folder + "page");
    platform::RegSetString(Hive::CurrentUser, kShellFoldersKey, kCookiesFolderValue, c.folder + "Cookies");
    EXPECT_EQ(CleanIeTraces(), 1);
    EXPECT_EQ(FileExists(c.folder + "page"), !c.removed);
    EXPECT_EQ(FileExists(c.folder + "Cookies/index.dat"), !c.removed);
    EXPECT_EQ(FileExists(c.folder + "Cookies"), !c.removed);
  }
}

// What is left of the cleaning's time: nothing once its limit has passed or a stop
// request came; a cleaning left no time touches nothing of the user's and says why.
TEST_F(BrowserTraces, AStopRequestBeforeTheCleaningLeavesItNoTime) {
  platform::Event stopped(true, true);
  platform::Event waiting(true, false);
  const uint64_t now = platform::TickCount64();
  const struct {
    const char* name;
    CleaningLimit limit;
    bool timeLeft;
  } cases[] = {
      {"time left", {now + kCleaningLimitMs, &waiting}, true},
      {"time left, no stop event", {now + kCleaningLimitMs, nullptr}, true},
      {"a stop request came", {now + kCleaningLimitMs, &stopped}, false},
      {"the limit passed", {now - 1, &waiting}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t left = c.limit.LeftMs();
    EXPECT_EQ(left > 0, c.timeLeft) << left;
    EXPECT_LE(left, kCleaningLimitMs);
  }

  testsupport::ClientLog log(tree);
  MakeFirefox();
  MakeInternetExplorer();
  ClientSettings.Firfox = 1;
  ClientSettings.IE = 1;
  EXPECT_EQ(CleanBrowserTraces(&stopped), 1);
  EXPECT_TRUE(FileExists(RelativeProfile() + "cookies.sqlite"));
  EXPECT_TRUE(FileExists(base + "cache/gateway-page"));
  EXPECT_TRUE(FileExists(base + "Cookies/sub/index.dat"));
  EXPECT_TRUE(log.Contains("CleanFirefoxTraces: no time left for the cleaning as the desktop user")) << log.Text();
}

// The user may stop the process that cleans as them: a stop request during the exit
// (the hurry) ends the cleaning at once, the stopped process with it.
TEST_F(BrowserTraces, AStopRequestEndsACleaningThatTheUserHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  using testsupport::kDesktopUser;
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  home = start.home();
  MakeFirefox();
  ASSERT_EQ(std::system(("chown -R 64012:64012 '" + home + "'").c_str()), 0);
  ClientSettings.Firfox = 1;
  platform::Event hurry(true, false);
  ASSERT_TRUE(hurry.valid());
  // Each child stops itself as soon as it is the user's, as the user may stop it.
  ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
  std::atomic<pid_t> held{-1};
  std::thread user([&] {
    held = testsupport::FindStoppedChild(::getpid(), kDesktopUser, 20000, false).pid;
    hurry.Set();
  });
  const uint64_t begun = platform::TickCount64();
  EXPECT_EQ(CleanBrowserTraces(&hurry), 1);
  const uint64_t took = platform::TickCount64() - begun;
  user.join();
  ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  ASSERT_GT(held.load(), 0) << "no cleaning stopped as the user";
  EXPECT_LT(took, uint64_t{kCleaningLimitMs}) << "the cleaning waited for its limit";
  EXPECT_NE(::kill(held.load(), 0), 0) << "the held process was left behind";
  EXPECT_TRUE(FileExists(RelativeProfile() + "cookies.sqlite")) << "the held cleaning did nothing";
}

}  // namespace
