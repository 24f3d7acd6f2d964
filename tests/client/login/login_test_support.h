#pragma once
// What the login tests share: a fake network class folder with adapters, and a clean
// login state (settings, cookies, the last error code) before each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/core/settings.h"
#include "client/login/auth_chain.h"
#include "client/login/login_steps.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/login_gateway.h"
#include "support/stored_cookies.h"
#include "support/temp_tree.h"

namespace logintest {

constexpr char kAdapterMac[] = "aa:bb:cc:00:11:22";

// <root>/class/net/<name>: address, operstate, ifindex, and a device folder when the
// adapter is physical.
inline void AddAdapter(const std::string& root, const std::string& name, int index, const std::string& mac,
                       const std::string& operstate, bool physical, const std::string& carrier = "1") {
  std::string folder = root + "class/net/" + name + "/";
  std::filesystem::create_directories(folder);
  if (physical) std::filesystem::create_directories(folder + "device");
  testsupport::WriteFileBytes(folder + "address", mac + "\n");
  testsupport::WriteFileBytes(folder + "operstate", operstate + "\n");
  testsupport::WriteFileBytes(folder + "ifindex", std::to_string(index) + "\n");
  testsupport::WriteFileBytes(folder + "carrier", carrier + "\n");
}

inline void SetAccount(const std::u16string& account, const std::u16string& password) {
  platform::CopyText(ClientSettings.account, account);
  platform::CopyText(ClientSettings.password, password);
}

// Settings as the login window leaves them, no session, no cookies of earlier tests.
inline void ResetLoginState(int port) {
  testsupport::ClearStoredCookies();
  ClientSettings = ClientSettingsRecord{};
  std::snprintf(ClientSettings.host, sizeof ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(port);
  ClientSettings.language = kLanguageEnglish;
  SetAccount(u"alice", u"secret");
  DiscardLoginSession();
  lastAuthErrorCode = -999;
}

// A test suite whose tests share one login gateway (started by the suite's
// SetUpTestSuite through StartGateway); each test begins from a clean login state
// against it (no cookies, no replies scripted or requests seen by earlier tests), with
// a state root of its own.
class GatewaySuite : public ::testing::Test {
 protected:
  static void StartGateway(const std::string& loginJson = "{}") {
    gateway_ = std::make_unique<testsupport::LoginGateway>(loginJson);
  }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(gateway_ && gateway_->ok()) << (gateway_ ? gateway_->ca().error() : "no gateway started");
    ASSERT_TRUE(gateway_->ForgetScriptsAndRequests());
    ResetLoginState(gateway_->port());
    platform::SetStateRoot(state_.path());
  }
  void TearDown() override { platform::SetStateRoot(""); }

  static testsupport::LoginGateway& gateway() { return *gateway_; }

  static inline std::unique_ptr<testsupport::LoginGateway> gateway_;
  testsupport::TempTree state_;
};

}  // namespace logintest
