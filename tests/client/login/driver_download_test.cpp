#include "client/login/driver_download.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "client/login/gateway_request.h"
#include "login_test_support.h"
#include "platform/thread.h"
#include "support/login_gateway.h"
#include "support/loopback_socket.h"
#include "support/other_user.h"

namespace {

using testsupport::FileExists;
using testsupport::kDesktopUser;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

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
  WriteFileBytes(target, "an older driver");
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

// A plain HTTP server for one request: it sends the reply's head and the first half of
// the body, then holds the rest until Release (or until its own deadline).
class HeldReply {
 public:
  explicit HeldReply(std::string body) : body_(std::move(body)), thread_([this] { Serve(); }) {}
  ~HeldReply() {
    Release();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/driver.exe"; }
  // Waits until the first half went out.
  bool WaitHalfSent() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return halfSent_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Serve() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    platform::UniqueFd peer(::accept(listener_.fd(), nullptr, nullptr));
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd q{peer.get(), POLLIN, 0};
      if (::poll(&q, 1, 30000) != 1) return;
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t half = body_.size() / 2;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    SendAll(peer.get(), head + body_.substr(0, half));
    {
      std::unique_lock lock(mutex_);
      halfSent_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    SendAll(peer.get(), body_.substr(half));
  }
  static void SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  testsupport::LoopbackListener listener_;
  std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool halfSent_ = false;
  bool released_ = false;
  std::thread thread_;
};

// The user chooses a folder of their own; while the driver arrives they put a link to
// root's file in place of the partial file. Root's file keeps its mode and bytes.
TEST_F(DriverDownload, APartialFileSwappedForALinkLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::DesktopUserStart start(tree_.path());
  ASSERT_TRUE(start.ok());
  const std::string folder = start.home() + "dl/";
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] { return ::mkdir(folder.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(::mkdir(tree_.File("root-only").c_str(), 0755), 0);
  const std::string victim = tree_.File("root-only/shadow");
  WriteFileBytes(victim, "root's secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);

  HeldReply server(std::string(4096, 'D'));
  UseDriverUrl(server.Url());
  std::thread download([&] { DownloadUsbKeyDriver(folder + "Brimwick.exe", nullptr); });
  ASSERT_TRUE(server.WaitHalfSent());
  std::string part;
  for (const uint64_t deadline = platform::TickCount64() + 30000; part.empty() && platform::TickCount64() < deadline;
       platform::SleepMs(10))
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".part") part = e.path().string();
  const int swapped = part.empty() ? -1 : testsupport::RunAsUser(kDesktopUser, [&] {
    const std::string link = folder + "link";
    return ::symlink(victim.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), part.c_str()) == 0 ? 0 : 1;
  });
  server.Release();
  download.join();
  ASSERT_EQ(swapped, 0) << "the partial file " << part;

  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFileBytes(victim), "root's secret");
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
  EXPECT_FALSE(DownloadUsbKeyDriver(folder + "/Brimwick.exe", nullptr));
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
