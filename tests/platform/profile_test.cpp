#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

class Profile : public ::testing::Test {
 protected:
  // The locks of the test's writers live in its own tree.
  void SetUp() override { SetEventFolder(tree.path() + "run"); }
  void TearDown() override { SetEventFolder(""); }
  std::string Ini() const { return tree.File("sslvpn.ini"); }
  testsupport::TempTree tree;
};

}  // namespace

TEST_F(Profile, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(GetPrivateProfileString("S", "K", "dflt", 100, Ini()), "dflt");
  EXPECT_EQ(GetPrivateProfileInt("S", "K", 443, Ini()), 443);
  WriteFileBytes(Ini(), "[S]\r\nOther=1\r\n");
  EXPECT_EQ(GetPrivateProfileString("S", "K", "dflt", 100, Ini()), "dflt");
  EXPECT_EQ(GetPrivateProfileString("T", "Other", "", 100, Ini()), "");
  EXPECT_EQ(GetPrivateProfileInt("S", "K", 3, Ini()), 3);
}

TEST_F(Profile, ReadsIgnoreCaseBlanksAndQuotes) {
  WriteFileBytes(Ini(), "; comment\n[VpnUser0]\n  hostname =  gw.example  \nPort=8443\n"
                        "Quoted=\"a b\"\n[PreferencesSetting]\nTunMode=2\n");
  EXPECT_EQ(GetPrivateProfileString("VPNUSER0", "Hostname", "", 270, Ini()), "gw.example");
  EXPECT_EQ(GetPrivateProfileInt("vpnuser0", "PORT", 443, Ini()), 8443);
  EXPECT_EQ(GetPrivateProfileString("VpnUser0", "Quoted", "", 270, Ini()), "a b");
  EXPECT_EQ(GetPrivateProfileInt("PreferencesSetting", "TunMode", 3, Ini()), 2);
}

TEST_F(Profile, NumbersReadAsLeadingDigits) {
  WriteFileBytes(Ini(), "[N]\na=12ab\nb=ab12\nc=-7\nd=\n e = 4294967295\n");
  struct Case {
    const char* key;
    int expected;
  } cases[] = {{"a", 12}, {"b", 0}, {"c", -7}, {"d", 99}, {"e", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(GetPrivateProfileInt("N", c.key, 99, Ini()), c.expected) << c.key;
}

TEST_F(Profile, ValuesAreCutToTheUnitLimit) {
  WriteFileBytes(Ini(), "[S]\nK=abcdef\nW=汉字文\nP=a😀b\n");
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", 4, Ini()), "abc");
  // Units, not bytes: two CJK characters are two units.
  EXPECT_EQ(GetPrivateProfileString("S", "W", "", 3, Ini()), "汉字");
  // A surrogate pair is never split.
  EXPECT_EQ(GetPrivateProfileString("S", "P", "", 3, Ini()), "a");
  EXPECT_EQ(GetPrivateProfileString("S", "P", "", 4, Ini()), "a😀");
}

TEST_F(Profile, WritesCreateReplaceAndDelete) {
  ASSERT_EQ(WritePrivateProfileString("VpnUser1", "Hostname", "h1", Ini()), 1);
  ASSERT_EQ(WritePrivateProfileString("VpnUser1", "Port", "443", Ini()), 1);
  ASSERT_EQ(WritePrivateProfileString("Other", "Key", "v", Ini()), 1);
  ASSERT_EQ(WritePrivateProfileString("vpnuser1", "HOSTNAME", "h2", Ini()), 1);
  EXPECT_EQ(ReadFileBytes(Ini()), "[VpnUser1]\r\nHostname=h2\r\nPort=443\r\n[Other]\r\nKey=v\r\n");
  ASSERT_EQ(DeletePrivateProfileKey("VPNUSER1", "port", Ini()), 1);
  EXPECT_EQ(GetPrivateProfileKeys("VpnUser1", Ini()), std::vector<std::string>{"Hostname"});
  ASSERT_EQ(DeletePrivateProfileSection("vpnuser1", Ini()), 1);
  EXPECT_EQ(GetPrivateProfileSectionNames(Ini()), std::vector<std::string>{"Other"});
  // Deleting what is not there is no failure.
  EXPECT_EQ(DeletePrivateProfileSection("Gone", Ini()), 1);
  EXPECT_EQ(DeletePrivateProfileKey("Gone", "k", Ini()), 1);
}

TEST_F(Profile, Utf16FileIsReadAndStaysUtf16) {
  WriteFileBytes(Ini(), "\xFF\xFE" + testsupport::Utf16LeBytes("[AccountAuth]\r\nAccount=张三\r\n"));
  EXPECT_EQ(GetPrivateProfileString("AccountAuth", "Account", "", 33, Ini()), "张三");
  ASSERT_EQ(WritePrivateProfileString("AccountAuth", "Password", "cA==", Ini()), 1);
  EXPECT_EQ(ReadFileBytes(Ini()),
            "\xFF\xFE" + testsupport::Utf16LeBytes("[AccountAuth]\r\nAccount=张三\r\nPassword=cA==\r\n"));
}

TEST_F(Profile, OtherLinesSurviveAWrite) {
  WriteFileBytes(Ini(), "; kept\r\n[S]\r\n# note\r\nA=1\r\n\r\n[T]\r\nB=2\r\n");
  ASSERT_EQ(WritePrivateProfileString("S", "C", "3", Ini()), 1);
  EXPECT_EQ(ReadFileBytes(Ini()), "; kept\r\n[S]\r\n# note\r\nA=1\r\nC=3\r\n\r\n[T]\r\nB=2\r\n");
}

TEST_F(Profile, BinaryOrDamagedFileReadsAsDefaultsWithoutCrashing) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  const std::string files[] = {junk, "\xFF\xFE\x5B", std::string("[S\0]\n=\n[\n", 9), "\xFF\xFE" + junk};
  for (const std::string& bytes : files) {
    WriteFileBytes(Ini(), bytes);
    EXPECT_EQ(GetPrivateProfileInt("PreferencesSetting", "TunMode", 3, Ini()), 3);
    EXPECT_EQ(GetPrivateProfileString("VpnUser0", "Hostname", "", 270, Ini()), "");
    EXPECT_EQ(WritePrivateProfileString("VpnUser0", "Port", "443", Ini()), 1);
    EXPECT_EQ(GetPrivateProfileInt("VpnUser0", "Port", 0, Ini()), 443);
  }
}

TEST_F(Profile, ChangesFailAndLeaveAFileThatCannotBeRead) {
  // Every read of this file fails (EIO), as a damaged disk or a denied read would.
  ASSERT_EQ(::symlink("/proc/self/mem", Ini().c_str()), 0);
  EXPECT_EQ(WritePrivateProfileString("VpnUser0", "Port", "443", Ini()), 0);
  EXPECT_EQ(DeletePrivateProfileKey("VpnUser0", "Port", Ini()), 0);
  EXPECT_EQ(DeletePrivateProfileSection("VpnUser0", Ini()), 0);
  char target[64] = {};
  EXPECT_GT(::readlink(Ini().c_str(), target, sizeof target - 1), 0) << "the file was replaced";
  EXPECT_EQ(GetPrivateProfileInt("VpnUser0", "Port", 7, Ini()), 7);
}

TEST_F(Profile, AWriteNeverChangesTheFileEncoding) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the file once key "New" was written to section "S"
  } cases[] = {
      {"BlanksBeforeFfFeInAPlainFile", "  \xFF\xFE=1\r\n[S]\r\n", " \xFF\xFE=1\r\n[S]\r\nNew=v\r\n"},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF[S]\r\nA=1\r\n", "\xEF\xBB\xBF[S]\r\nA=1\r\nNew=v\r\n"},
      {"Utf16", "\xFF\xFE" + testsupport::Utf16LeBytes("[S]\r\n"),
       "\xFF\xFE" + testsupport::Utf16LeBytes("[S]\r\nNew=v\r\n")},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Ini(), c.before);
    ASSERT_EQ(WritePrivateProfileString("S", "New", "v", Ini()), 1) << c.name;
    EXPECT_EQ(ReadFileBytes(Ini()), c.after) << c.name;
    EXPECT_EQ(GetPrivateProfileString("S", "New", "", 10, Ini()), "v") << c.name;
  }
}

TEST_F(Profile, ANewFileIsReadableByItsOwnerOnly) {
  ASSERT_EQ(WritePrivateProfileString("VpnUser0", "Password", "c2VjcmV0", Ini()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A settings file that others could read (an older version's, or one copied in) is
// owner-only after the next write, whatever the umask; whoever opened it while they
// could reads none of what was written since.
TEST_F(Profile, AFileThatOthersCouldReadIsOwnerOnlyAfterTheNextWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);  // other users reach the file
  const std::string path = Ini();
  const mode_t umaskBefore = ::umask(0);
  for (mode_t mode : {0644, 0640, 0604, 0666}) {
    WriteFileBytes(path, "[VpnUser0]\r\nUser=alice\r\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const int earlier = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(earlier, 0);
    ASSERT_EQ(WritePrivateProfileString("VpnUser0", "Password", "c2VjcmV0", path), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "was " << std::oct << mode;
    EXPECT_EQ(GetPrivateProfileString("VpnUser0", "User", "", 64, path), "alice");
    std::string seen(4096, '\0');
    const ssize_t n = ::read(earlier, seen.data(), seen.size());
    ::close(earlier);
    EXPECT_EQ(seen.find("c2VjcmV0"), std::string::npos) << "read through an old descriptor";
    EXPECT_GT(n, 0);
    EXPECT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [&] { return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
              0)
        << "was " << std::oct << mode;
  }
  ::umask(umaskBefore);
}

// Two processes writing keys of one file at the same time: every key of both arrives,
// none is lost to the other's read-modify-write.
TEST_F(Profile, WritersInTwoProcessesLoseNothing) {
  constexpr int kKeys = 150;
  auto writeKeys = [&](const char* prefix) {
    for (int i = 0; i < kKeys; ++i) WritePrivateProfileString("S", prefix + std::to_string(i), "1", Ini());
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeKeys("child");
    ::_exit(0);
  }
  writeKeys("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetPrivateProfileKeys("S", Ini()).size(), 2u * kKeys);
}

// Several changes in one edit reach the file together; an edit of a file that cannot be
// read changes nothing.
TEST_F(Profile, AnEditIsOneReplacement) {
  WriteFileBytes(Ini(), "[Old]\r\nA=1\r\n[S]\r\nB=2\r\n");
  {
    ProfileEdit edit(Ini());
    edit.Write("S", "C", "3");
    edit.DeleteSection("Old");
    edit.DeleteKey("S", "B");
    EXPECT_EQ(ReadFileBytes(Ini()), "[Old]\r\nA=1\r\n[S]\r\nB=2\r\n") << "nothing before the commit";
    ASSERT_TRUE(edit.Commit());
  }
  EXPECT_EQ(ReadFileBytes(Ini()), "[S]\r\nC=3\r\n");
  ASSERT_EQ(::unlink(Ini().c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/mem", Ini().c_str()), 0);
  ProfileEdit edit(Ini());
  edit.Write("S", "C", "4");
  EXPECT_FALSE(edit.Commit());
}

// Another user opens what they can of the settings folder (the program folder, which
// everyone may read), the file and the lock folder, and holds an exclusive lock on each
// for as long as they like: a write neither waits for them nor fails.
TEST_F(Profile, AnotherUserHoldingEveryLockItCanOpenNeitherStopsNorDelaysAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  ASSERT_EQ(WritePrivateProfileString("S", "K", "1", Ini()), 1);
  ASSERT_EQ(::chmod(Ini().c_str(), 0644), 0);  // as an older version left it
  std::optional<testsupport::UserProcess> user;
  user.emplace(testsupport::kOtherUser, testsupport::HoldEveryLockItCanOpen({tree.path(), Ini(), tree.path() + "run"}));
  ASSERT_EQ(user->result() & 3, 3) << "the other user did not get to lock the folder and the file";
  std::future<int> written =
      std::async(std::launch::async, [&] { return WritePrivateProfileString("S", "K", "2", Ini()); });
  if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the write waits for the other user's lock";
    user.reset();
  }
  EXPECT_EQ(written.get(), 1);
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", 8, Ini()), "2");
}

// A process of ours that holds the lock and does not let go (stopped, stuck) costs the
// write, never a hang: it fails after a bounded wait and leaves the file as it was. Once
// the holder has let go, the next write goes through.
TEST_F(Profile, AWriteWhoseLockStaysTakenFailsAfterABoundedWait) {
  WriteFileBytes(Ini(), "[S]\r\nK=1\r\n");
  std::optional<testsupport::UserProcess> holder;
  holder.emplace([&] {
    static ProfileEdit edit(Ini());  // holds the lock until the process ends
    return 0;
  });
  ASSERT_EQ(holder->result(), 0);
  std::future<int> written =
      std::async(std::launch::async, [&] { return WritePrivateProfileString("S", "K", "2", Ini()); });
  if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    ADD_FAILURE() << "the write waits for the lock without a limit";
  holder.reset();
  EXPECT_EQ(written.get(), 0);
  EXPECT_EQ(ReadFileBytes(Ini()), "[S]\r\nK=1\r\n");
  EXPECT_EQ(WritePrivateProfileString("S", "K", "2", Ini()), 1);
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", 8, Ini()), "2");
}
