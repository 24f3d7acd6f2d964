#include "client/login/driver_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/login/gateway_request.h"
#include "login_test_support.h"
#include "platform/event.h"
#include "platform/process_status.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "support/client_log.h"
#include "support/login_gateway.h"
#include "support/loopback_socket.h"
#include "support/other_user.h"
#include "support/stalling_fuse.h"

namespace {

using testsupport::FileExists;
using testsupport::kDesktopUser;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// A child of this process that runs as the desktop user, waited for at most waitMs; -1
// when none came.
pid_t UsersChild(uint32_t waitMs) {
  for (const uint64_t end = platform::TickCount64() + waitMs; platform::TickCount64() < end; platform::SleepMs(20)) {
    std::vector<uint32_t> ids;
    platform::EnumProcesses(&ids);
    for (uint32_t pid : ids) {
      uint32_t uid = 0;
      const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
      const size_t fields = stat.rfind(')');
      if (fields == std::string::npos || !platform::GetProcessUserId(pid, &uid) || uid != kDesktopUser.uid) continue;
      // ") S <ppid> ..."
      if (std::atoi(stat.c_str() + fields + 4) == ::getpid()) return static_cast<pid_t>(pid);
    }
  }
  return -1;
}

class DriverDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.ok());
    logintest::ResetLoginState(gateway_.port());
    WriteFileBytes(tree_.File("served.exe"), "the driver installer");
    gateway_.sim().Command(R"({"cmd": "login_set", "settings": {"driver_file": ")" + tree_.File("served.exe") +
                           R"("}})");
    UseDriverUrl(GatewayUrl("127.0.0.1", static_cast<uint16_t>(gateway_.port()), "/sslvpn/client/USBKeyDriver.exe"));
  }
  static void UseDriverUrl(const std::string& url) {
    platform::CopyText(ClientSettings.usbKeyDriverUrl, platform::Utf8ToUtf16(url));
  }
  // The files of the folder other than the served one.
  std::vector<std::string> Saved() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tree_.path()))
      if (e.path().filename() != "served.exe") names.push_back(e.path().filename().string());
    return names;
  }
  testsupport::LoginGateway gateway_;
  testsupport::TempTree tree_;
};

TEST_F(DriverDownload, ASuccessfulDownloadReplacesTheChosenFile) {
  const std::string target = tree_.File("Brimwick.exe");
  EXPECT_EQ(DriverFileExists(target, nullptr), 0);
  WriteFileBytes(target, "an older driver");
  EXPECT_EQ(DriverFileExists(target, nullptr), 1);
  // The page's end gives the look up: once it has come, nothing is looked at.
  platform::Event ended(true, true);
  EXPECT_EQ(DriverFileExists(target, &ended), -1);
  EXPECT_TRUE(DownloadUsbKeyDriver(target, nullptr));
  EXPECT_EQ(ReadFileBytes(target), "the driver installer");
  EXPECT_EQ(Saved(), (std::vector<std::string>{"Brimwick.exe"})) << "no partial file stays beside it";
}

TEST_F(DriverDownload, AFailedDownloadNeverTouchesAFileThatStoodThere) {
  const struct {
    const char* name;
    const char* reply;  // scripted reply of the driver URL; null: the gateway cannot be reached
  } cases[] = {
      {"status 404", R"({"status": 404, "reason": "Not Found", "body": "no such file"})"},
      {"unreachable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = tree_.File("Brimwick.exe");
    WriteFileBytes(target, "an older driver");
    if (c.reply)
      gateway_.Script("/sslvpn/client/USBKeyDriver.exe", std::string("[") + c.reply + ", " + c.reply + "]");
    else
      UseDriverUrl("https://127.0.0.1:1/driver.exe");
    EXPECT_FALSE(DownloadUsbKeyDriver(target, nullptr));
    EXPECT_EQ(ReadFileBytes(target), "an older driver");
    EXPECT_EQ(Saved(), (std::vector<std::string>{"Brimwick.exe"}));
    std::filesystem::remove(target);
    EXPECT_FALSE(DownloadUsbKeyDriver(target, nullptr)) << "and without one, none is left behind";
    EXPECT_FALSE(FileExists(target));
  }
}

// The gateway sends a driver without end, one larger than any driver, or one that never
// ends arriving: the download is cut at its bounds, the log names the bound, and nothing
// of it stays in the client's folder or where the user chose.
TEST_F(DriverDownload, ADriverPastItsSizeOrTimeIsCutAndNothingOfItStays) {
  const std::string temp = tree_.File("temp");
  ::setenv("CORVANE_TEMP_DIR", temp.c_str(), 1);
  driverDownloadMs = 1500;
  const std::string tooLarge = "the driver passes " + std::to_string(kDriverMaxBytes) + " bytes: cut, nothing kept";
  const struct {
    const char* name;
    std::string reply;
    std::string cause;
    bool cutByTheClient;  // the gateway was still sending
  } cases[] = {
      {"an endless body", R"({"stream": {}})", tooLarge, true},
      {"more announced than a driver takes",
       R"({"stream": {"total": 1000}, "content_length": )" + std::to_string(kDriverMaxBytes + 1u) + "}", tooLarge,
       false},
      // 10 s of it: a download left to its end would take them all.
      {"a trickle", R"({"stream": {"chunk": 100, "every_ms": 100, "total": 10000}})",
       "the driver took over 1500 ms: cut, nothing kept", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree logs;
    testsupport::ClientLog log(logs);
    const std::string target = tree_.File("Brimwick.exe");
    gateway_.Script("/sslvpn/client/USBKeyDriver.exe", "[" + c.reply + "]");
    EXPECT_FALSE(DownloadUsbKeyDriver(target, nullptr));
    EXPECT_FALSE(FileExists(target));
    EXPECT_EQ(Saved(), (std::vector<std::string>{"temp"}));
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the download's folder stayed";
    EXPECT_TRUE(log.Contains("]DownloadDriverThreadProc: " + c.cause + "\r\n")) << log.Text();
    const testsupport::Json end = gateway_.sim().WaitEvent("stream_end", std::chrono::seconds(20));
    ASSERT_TRUE(end);
    const cJSON* clientLeft = cJSON_GetObjectItem(end.get(), "client_left");
    EXPECT_EQ(cJSON_IsTrue(clientLeft), c.cutByTheClient);
    if (c.cause == tooLarge && c.cutByTheClient) {
      EXPECT_GT(cJSON_GetObjectItem(end.get(), "sent")->valuedouble, double{kDriverMaxBytes});
    }
  }
  driverDownloadMs = kDriverDownloadMs;
  ::unsetenv("CORVANE_TEMP_DIR");
}

// A downloaded driver that cannot be read whole is no driver: nothing is saved, and a
// file that stood where the user chose stays as it was.
TEST_F(DriverDownload, ADownloadedFileThatCannotBeReadIsNotSaved) {
  const std::string body = tree_.File("body");
  WriteFileBytes(body, "the driver installer");
  const std::string target = tree_.File("Brimwick.exe");
  WriteFileBytes(target, "an older driver");
  {
    // Write-only: no mapping of it can be made.
    platform::UniqueFd writeOnly(::open(body.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writeOnly.valid());
    EXPECT_FALSE(SaveDriverFile(writeOnly.get(), target, nullptr));
    EXPECT_EQ(ReadFileBytes(target), "an older driver");
  }
  platform::UniqueFd readable(::open(body.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readable.valid());
  EXPECT_TRUE(SaveDriverFile(readable.get(), target, nullptr));
  EXPECT_EQ(ReadFileBytes(target), "the driver installer");
}

// The chosen file is a link the user made to root's file: the saved driver takes the
// link's place, and root's file keeps its mode and bytes.
TEST_F(DriverDownload, AChosenFileThatIsALinkToRootsFileIsReplacedNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::DesktopUserStart start(tree_.path());
  ASSERT_TRUE(start.ok());
  ASSERT_EQ(::mkdir(tree_.File("root-only").c_str(), 0755), 0);
  const std::string victim = tree_.File("root-only/shadow");
  WriteFileBytes(victim, "root's secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string target = start.home() + "Brimwick.exe";
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] { return ::symlink(victim.c_str(), target.c_str()) == 0 ? 0 : 1; }),
            0);

  EXPECT_TRUE(DownloadUsbKeyDriver(target, nullptr));
  struct stat st;
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kDesktopUser.uid);
  EXPECT_EQ(ReadFileBytes(target), "the driver installer");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFileBytes(victim), "root's secret");
}

// The user chooses a folder on a file system of theirs that never answers: what waits
// on it is the user's own process, which the download's stop ends; the client's thread
// is held no longer, and nothing of the download stays behind in the client's folders.
TEST_F(DriverDownload, AFileSystemThatNeverAnswersHoldsTheDownloadOnlyUntilItsStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::DesktopUserStart start(tree_.path());
  ASSERT_TRUE(start.ok());
  const std::string temp = tree_.File("temp");
  ::setenv("CORVANE_TEMP_DIR", temp.c_str(), 1);
  const std::string mount = start.home() + "stalls";
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] { return ::mkdir(mount.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  auto fuse = std::make_unique<testsupport::StallingFuse>(mount, kDesktopUser.uid, kDesktopUser.gid);
  if (!fuse->ok()) {
    ::unsetenv("CORVANE_TEMP_DIR");
    GTEST_SKIP() << fuse->why();
  }
  // Whether the chosen file stands there is not known in time: it is asked about.
  EXPECT_EQ(DriverFileExists(mount + "/Brimwick.exe", nullptr), -1);
  testsupport::TempTree logs;
  testsupport::ClientLog log(logs);
  platform::Event stop(true, false);
  std::atomic<bool> returned{false};
  bool saved = true;
  const uint64_t begun = platform::TickCount64();
  std::thread download([&] {
    saved = DownloadUsbKeyDriver(mount + "/Brimwick.exe", &stop);
    returned = true;
  });
  // The download has arrived and the user's process waits on the file system.
  const pid_t waiting = UsersChild(20000);
  platform::SleepMs(200);
  stop.Set();
  for (const uint64_t end = platform::TickCount64() + 20000; !returned && platform::TickCount64() < end;)
    platform::SleepMs(20);
  const uint64_t took = platform::TickCount64() - begun;
  EXPECT_TRUE(returned) << "the client's thread was held by the user's file system";
  // The file system's connection goes: every process it held goes on.
  fuse.reset();
  download.join();
  ::unsetenv("CORVANE_TEMP_DIR");
  EXPECT_GT(waiting, 0) << "no process of the user's waited on their file system";
  EXPECT_FALSE(saved);
  EXPECT_LT(took, uint64_t{kDriverSaveMs}) << "the download waited for its limit, not its stop";
  EXPECT_TRUE(log.Contains("]DownloadDriverThreadProc: the driver was not saved as the desktop user in time\r\n"))
      << log.Text();
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the client's download folder stayed";
}

// The chosen folder is a link the user made to a folder only root may write: nothing
// lands there.
TEST_F(DriverDownload, AFolderLinkedToRootsFolderGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::DesktopUserStart start(tree_.path());
  ASSERT_TRUE(start.ok());
  const std::string rootFolder = tree_.File("root-only");
  ASSERT_EQ(::mkdir(rootFolder.c_str(), 0755), 0);
  const std::string folder = start.home() + "dl";
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser,
                                   [&] { return ::symlink(rootFolder.c_str(), folder.c_str()) == 0 ? 0 : 1; }),
            0);
  {
    testsupport::TempTree logs;
    testsupport::ClientLog log(logs);
    EXPECT_FALSE(DownloadUsbKeyDriver(folder + "/Brimwick.exe", nullptr));
    EXPECT_TRUE(log.Contains("]DownloadDriverThreadProc: the driver cannot be written where the desktop user chose\r\n"))
        << log.Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(rootFolder));
  // Where the user may write, the saved driver is theirs.
  const std::string own = start.home() + "Brimwick.exe";
  ASSERT_TRUE(DownloadUsbKeyDriver(own, nullptr));
  EXPECT_EQ(ReadFileBytes(own), "the driver installer");
  struct stat st;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDesktopUser.uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
