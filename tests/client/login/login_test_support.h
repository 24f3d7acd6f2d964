#pragma once
// What the login tests share: a fake network class folder with adapters, and a clean
// login state (settings, cookies, the last error code) before each test.
#include <filesystem>
#include <string>

#include "client/core/settings.h"
#include "client/login/auth_chain.h"
#include "client/login/login_steps.h"
#include "platform/text.h"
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
  ClientSettings = ClientSettingsRecord{};
  std::snprintf(ClientSettings.host, sizeof ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(port);
  ClientSettings.language = kLanguageEnglish;
  SetAccount(u"alice", u"secret");
  DiscardLoginSession();
  lastAuthErrorCode = -999;
}

}  // namespace logintest
