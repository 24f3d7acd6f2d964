#include "client/login/driver_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/login/gateway_request.h"
#include "login_test_support.h"
#include "support/login_gateway.h"

namespace {

using testsupport::FileExists;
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

}  // namespace
