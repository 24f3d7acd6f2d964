/*
 * Tests the desktop autostart entry. It checks where its folder lies under XDG_CONFIG_HOME,
 * PKEXEC_UID and SUDO_UID, and that writing and removing the entry works, with a second removal
 * still reporting success. It also checks that the Exec line, unescaped and split as a desktop
 * does, gives pkexec and the program path as exactly two words. When root writes for another user,
 * links that user planted must leave root's files untouched. The fixture points the desktop home
 * into a temporary tree and clears the three variables afterwards.
 */
#include "platform/autostart_entry.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

using testsupport::FileExists;
using testsupport::ReadFileBytes;

namespace {

// TearDown unsets the variables each case may set, so they cannot reach the next test.
class AutostartEntry : public ::testing::Test {
 protected:
  // The folder test calls this again for each case to point the home back into the tree.
  void SetUp() override {
    testsupport::UseDesktopHome(tree.File("home"));
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "PKEXEC_UID", "SUDO_UID"}) unsetenv(v);
  }
  std::string Entry() const { return tree.File("home/.config/autostart/corvane.desktop"); }
  testsupport::TempTree tree;
};

// The value of the Exec key read back the way a desktop reads it: first the string
// escapes of the value, then the quoting of the words.
std::vector<std::string> ExecWords(const std::string& entry) {
  // Looking for "\nExec=" skips a match on the first line, which is always the group header. If no
  // newline follows, find gives npos and substr keeps the rest of the text.
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  std::string value = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    // "\n", "\s" and "\t" map to their characters; any other escaped character stands for itself,
    // so "\\" gives one backslash, and a backslash at the very end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 's' ? ' ' : n == 't' ? '\t' : n;
    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      unescaped += '%';
      ++i;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> words;
  std::string word;
  bool inQuotes = false, any = false;
  // Outside quotes only a space separates words. Inside them a backslash takes the next character
  // literally. `any` lets an empty quoted pair count as a word, so `a "" b` gives {"a", "", "b"}.
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (inQuotes) {
      if (c == '\\' && i + 1 < unescaped.size()) word += unescaped[++i];
      else if (c == '"') inQuotes = false;
      else word += c;
    } else if (c == ' ') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      // A quote opening mid-word continues the same word, so `x"y z"` is one word, "xy z".
      if (c == '"') inQuotes = true;
      else word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

}  // namespace

TEST_F(AutostartEntry, FolderFollowsTheConfigHomeOfTheDesktopUser) {
  // The nobody account plays the invoking user. Without it, the cases that name an invoker are
  // skipped.
  passwd* nobody = ::getpwnam("nobody");
  const std::string nobodyUid = nobody ? std::to_string(nobody->pw_uid) : "";
  const std::string nobodyFolder = nobody ? std::string(nobody->pw_dir) + "/.config/autostart" : "";
  // The invoker's folder is expected only when running as root; otherwise each case expects the
  // tree's home.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* xdgConfigHome;
    const char* pkexecUid;
    const char* sudoUid;
    std::string expected;
  } cases[] = {
      {"the home folder", nullptr, nullptr, nullptr, tree.File("home/.config/autostart")},
      {"an absolute config home", "/srv/cfg", nullptr, nullptr, "/srv/cfg/autostart"},
      {"a relative config home is ignored", "cfg", nullptr, nullptr, tree.File("home/.config/autostart")},
      {"root started by sudo", nullptr, nullptr, nobodyUid.c_str(),
       root ? nobodyFolder : tree.File("home/.config/autostart")},
      {"root started by pkexec", nullptr, nobodyUid.c_str(), "0",
       root ? nobodyFolder : tree.File("home/.config/autostart")},
      {"an unknown or root invoker", nullptr, "x1", "0", tree.File("home/.config/autostart")},
  };
  for (const Case& c : cases) {
    if (!nobody && (c.pkexecUid || c.sudoUid)) continue;
    SetUp();
    if (c.xdgConfigHome) setenv("XDG_CONFIG_HOME", c.xdgConfigHome, 1);
    if (c.pkexecUid) setenv("PKEXEC_UID", c.pkexecUid, 1);
    if (c.sudoUid) setenv("SUDO_UID", c.sudoUid, 1);
    // TempTree paths end in '/', the folder is built from HOME without it.
    std::string expected = c.expected;
    // For example, "/tmp/t//home/.config/autostart" becomes "/tmp/t/home/.config/autostart".
    for (size_t at; (at = expected.find("//")) != std::string::npos;) expected.erase(at, 1);
    EXPECT_EQ(platform::AutostartFolder(), expected) << c.name;
  }
}

TEST_F(AutostartEntry, EntryAppearsAndGoesAndIsRemovedOnlyOnce) {
  // The text must start with the group header and carry the Type and Name lines. Its Exec words
  // must equal the command AutostartCommand builds for the same path.
  ASSERT_TRUE(platform::WriteAutostartEntry("corvane", "SSL VPN Client", "/opt/corvane/corvane"));
  const std::string text = ReadFileBytes(Entry());
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=SSL VPN Client\n"), std::string::npos);
  EXPECT_EQ(ExecWords(text), platform::AutostartCommand("/opt/corvane/corvane"));
  ASSERT_TRUE(platform::RemoveAutostartEntry("corvane"));
  EXPECT_FALSE(FileExists(Entry()));
  // Removing an entry that is already gone still returns true.
  EXPECT_TRUE(platform::RemoveAutostartEntry("corvane"));
}

// The entry's command, run as the desktop would run it, reaches the elevated start with
// the program's path intact as its only word: a polkit action for that path lets it
// through, and nothing else rides on it.
TEST_F(AutostartEntry, CommandStartsOnlyTheProgramThroughTheElevatedStart) {
  // The fake pkexec writes each argument it gets on its own line into the args file.
  const std::string bin = tree.File("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string argsFile = tree.File("args");
  testsupport::WriteFileBytes(bin + "/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + "'\n");
  ASSERT_EQ(::chmod((bin + "/pkexec").c_str(), 0755), 0);

  // The path holds a space, both quote kinds, "$", a backtick, "%" and a backslash, each of which
  // one of the Exec line's layers treats specially.
  const std::string program = "/opt/odd dir/it's \"$HOME\" `x` 100%\\corvane";
  ASSERT_TRUE(platform::WriteAutostartEntry("corvane", "SSL VPN Client", program));
  std::vector<std::string> words = ExecWords(ReadFileBytes(Entry()));
  ASSERT_EQ(words, (std::vector<std::string>{"pkexec", program}));

  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The fake bin folder goes first so "pkexec" resolves to it. PATH is restored before any
  // assertion can return early.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  platform::ProcessResult r = platform::StartProcess(words[0], {words[1]}, true);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u);
  // Exactly the path and one newline means pkexec got one argument and nothing else.
  EXPECT_EQ(ReadFileBytes(argsFile), program + "\n");
}

// The desktop user owns the folders the entry goes through. Whatever links they leave
// there, the entry is written with their rights only: root's files stay as they were.
TEST(AutostartEntryOfAnotherUser, LinksInTheUsersFoldersLeadNowhereTheUserCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  using testsupport::kDesktopUser;
  const struct {
    const char* name;
    bool linkedFolder;  // ~/.config/autostart is a link to root's folder
  } cases[] = {{"the autostart folder is a link", true}, {"links wait at temporary names", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree tree;
    testsupport::DesktopUserStart start(tree.path());
    ASSERT_TRUE(start.ok());
    // A root-owned file readable only by root, in a folder the desktop user does not own.
    const std::string rootFolder = tree.File("root-only/");
    ASSERT_EQ(::mkdir(rootFolder.c_str(), 0755), 0);
    const std::string victim = rootFolder + "shadow";
    testsupport::WriteFileBytes(victim, "root's secret");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string autostart = start.home() + ".config/autostart";
    const int pid = ::getpid();
    // As the desktop user, either link the autostart folder to root's folder, or fill the first
    // 500 temporary names this process would use with links to the root file.
    ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] {
                if (::mkdir((start.home() + ".config").c_str(), 0700) != 0) return 1;
                if (c.linkedFolder) return ::symlink(rootFolder.c_str(), autostart.c_str()) == 0 ? 0 : 1;
                if (::mkdir(autostart.c_str(), 0700) != 0) return 1;
                // The names a temporary file beside the entry was given in this process.
                for (int n = 0; n < 500; ++n) {
                  const std::string name =
                      autostart + "/corvane.desktop.tmp." + std::to_string(pid) + "." + std::to_string(n);
                  if (::symlink(victim.c_str(), name.c_str()) != 0) return 1;
                }
                return 0;
              }),
              0);

    // Writing through the linked folder fails; the planted temporary links do not stop the write.
    const bool written = platform::WriteAutostartEntry("corvane", "SSL VPN Client", "/opt/corvane/corvane");
    EXPECT_EQ(written, !c.linkedFolder);
    struct stat st;
    // Root's file keeps its owner, mode and content, and no entry appears in root's folder.
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFileBytes(victim), "root's secret");
    EXPECT_FALSE(testsupport::FileExists(rootFolder + "corvane.desktop"));
    if (written) {
      // lstat does not follow a link, so a link left at the entry's name would fail the
      // regular-file check.
      ASSERT_EQ(::lstat((autostart + "/corvane.desktop").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kDesktopUser.uid) << "the entry is the user's own";
      EXPECT_TRUE(platform::RemoveAutostartEntry("corvane"));
      EXPECT_FALSE(testsupport::FileExists(autostart + "/corvane.desktop"));
    }
  }
}
