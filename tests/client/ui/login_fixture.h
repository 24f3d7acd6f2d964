#pragma once
// What the login window tests share: a gateway simulator with its login side, message
// boxes recorded and answered from a script, waits that keep the event loop turning,
// and actions on windows that a modal loop shows.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/core/message_box.h"
#include "client/login/login_steps.h"
#include "client/login/vpn_cert_manager.h"
#include "common/http/certificate_store.h"
#include "support/login_gateway.h"
#include "ui_fixture.h"

namespace loginui {

inline std::vector<MessageBoxRequest> boxes;
inline std::deque<int> answers;

// Answers with the next scripted answer, else the first button.
inline int RecordBox(const MessageBoxRequest& r) {
  boxes.push_back(r);
  if (!answers.empty()) {
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  return (r.flags & 0xF) == MB_YESNO ? IDYES : IDOK;
}

inline std::vector<std::string> BoxTexts() {
  std::vector<std::string> texts;
  for (const auto& b : boxes) texts.push_back(b.text);
  return texts;
}

// Turns the event loop until cond holds; false when it did not within the limit.
inline bool WaitUntil(const std::function<bool()>& cond, int limitMs = 30000) {
  return QTest::qWaitFor(cond, limitMs);
}

template <typename T>
T* Find(QWidget* window, int id) {
  return window->findChild<T*>(QString::number(id));
}

// Runs action once on the first shown window with resource id `id`, also while a
// modal loop of that window runs.
inline void WhenShown(int id, std::function<void(QWidget*)> action) {
  uitest::WhenShownWhere([id](QWidget* w) { return w->objectName() == QString::number(id); }, std::move(action));
}

// A gateway for a whole suite; each test points ClientSettings at it.
class LoginUiTest : public uitest::UiTest {
 protected:
  static void StartGateway(const std::string& loginJson) { gateway = new testsupport::LoginGateway(loginJson); }
  static void StopGateway() {
    delete gateway;
    gateway = nullptr;
  }
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_TRUE(gateway && gateway->ok());
    boxes.clear();
    answers.clear();
    SetMessageBoxPresenter(RecordBox);
    UseGateway("127.0.0.1", static_cast<uint16_t>(gateway->port()), "");
    lastAuthErrorCode = -999;
    vpnCertManager.Release();
    std::filesystem::create_directories(UserCertificateFolder());
    ForgetRequests();
  }
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    vpnCertManager.Release();
    UiTest::TearDown();
  }
  // The user's certificates of the gateway, collected as the pre-login does.
  void HaveCertificates(const std::vector<std::string>& users) {
    for (const auto& u : users)
      std::filesystem::copy_file(gateway->ca().UserPem(u), UserCertificateFolder() + u + ".pem",
                                 std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  }
  // Forgets the requests the gateway saw so far.
  static void ForgetRequests() {
    gateway->sim().Command(R"({"cmd": "login_sessions"})");  // every earlier event is read by now
    while (gateway->sim().WaitEvent("request", std::chrono::milliseconds(0))) {
    }
    while (gateway->sim().WaitEvent("login", std::chrono::milliseconds(0))) {
    }
  }
  // The login requests the gateway answered since the last call, in order.
  static std::vector<std::string> LoginPaths() {
    gateway->sim().Command(R"({"cmd": "login_sessions"})");
    std::vector<std::string> paths;
    while (auto e = gateway->sim().WaitEvent("login", std::chrono::milliseconds(0)))
      paths.push_back(testsupport::JsonText(e.get(), "path"));
    return paths;
  }
  inline static testsupport::LoginGateway* gateway = nullptr;
};

}  // namespace loginui
