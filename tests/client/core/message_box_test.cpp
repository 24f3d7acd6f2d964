#include "client/core/message_box.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "resources/strings.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

std::vector<MessageBoxRequest> shown;
int nextAnswer = 0;

int Recorder(const MessageBoxRequest& r) {
  shown.push_back(r);
  return nextAnswer;
}

class MessageBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    shown.clear();
    unsetenv(kMessageBoxRecordVariable);
    SetMessageBoxPresenter(Recorder);
  }
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    ClientSettings = {};
  }
};

}  // namespace

TEST_F(MessageBoxes, ResourceBoxTakesTextsInTheThreadLanguageAndButtonsInTheSettingsLanguage) {
  SetUiLanguage(2052);
  ClientSettings.language = 1033;
  nextAnswer = IDOK;
  EXPECT_EQ(ShowResMessageBox(150, MB_ICONINFORMATION), IDOK);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "已经有一个客户端程序正在运行，不能再运行该程序！");
  EXPECT_EQ(shown[0].caption, "SSL VPN 客户端");
  EXPECT_EQ(shown[0].flags, MB_ICONINFORMATION);
  EXPECT_EQ(shown[0].buttonLanguage, 1033);
  SetUiLanguage(1033);
}

TEST_F(MessageBoxes, SecurityCheckBoxIsSystemModalWithItsOwnCaption) {
  SetUiLanguage(1033);
  ClientSettings.language = 2052;
  nextAnswer = IDOK;
  EXPECT_EQ(ShowSecurityCheckFailedBox("Antivirus database too old"), IDOK);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Security check failed");
  EXPECT_EQ(shown[0].text, "Antivirus database too old");
  EXPECT_EQ(shown[0].flags, MB_OK | MB_SYSTEMMODAL);
  EXPECT_EQ(shown[0].buttonLanguage, 2052);
}

TEST_F(MessageBoxes, WithoutPresenterNothingIsShownAndTheResultIsZero) {
  SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(ShowResMessageBox(150, MB_OK), 0);
}

TEST_F(MessageBoxes, RecordFileTakesEveryBoxAndAnswersTheFirstButton) {
  testsupport::TempTree tree;
  std::string file = tree.File("boxes.txt");
  setenv(kMessageBoxRecordVariable, file.c_str(), 1);
  SetUiLanguage(1033);
  EXPECT_EQ(ShowResMessageBox(150, MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(ShowResMessageBox(2046, MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(ShowSecurityCheckFailedBox("1. Registry keys:HKEY_USERS\\Z\n\tend"), IDOK);
  unsetenv(kMessageBoxRecordVariable);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(testsupport::ReadFileBytes(file),
            "SSL VPN Client\t40\tAlready have a client program is running, can no longer run the program!\n"
            "SSL VPN Client\t24\tclient existed with\n"
            "Security check failed\t1000\t1. Registry keys:HKEY_USERS\\\\Z\\n\\tend\n");
}

// Where no one sees the windows a box must not wait for a click: it is told on standard
// error and in the log, and closes at once as a box closed without a button would.
TEST_F(MessageBoxes, ABoxNoOneSeesIsToldOnTheTerminalAndInTheLogAndClosesUnanswered) {
  testsupport::TempTree tree;
  OpenLogFiles(tree.path() + "/");
  SetUiLanguage(1033);
  SetMessageBoxPresenter(PresentUnseenMessageBox);
  const struct {
    uint32_t flags;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONERROR | MB_SYSTEMMODAL, IDOK},
      {MB_OKCANCEL | MB_ICONWARNING, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDNO},
  };
  {
    testsupport::StandardErrorTo errors(tree.File("errors.txt"));
    for (const auto& c : cases) EXPECT_EQ(ShowResMessageBox(2012, c.flags), c.answer) << c.flags;
    // The login windows' boxes have no caption: the client's name stands in.
    EXPECT_EQ(ShowLoginMessageBox("Login failed!", MB_OK), IDOK);
  }
  CloseLogFiles();
  const std::string terminal = testsupport::ReadFileBytes(tree.File("errors.txt"));
  const std::string line = ": SSL VPN Client: Connect to the server failed, please login again!\n";
  size_t lines = 0;
  for (size_t at = terminal.find(line); at != std::string::npos; at = terminal.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, std::size(cases)) << terminal;
  EXPECT_NE(terminal.find(": SSL VPN Client: Login failed!\n"), std::string::npos) << terminal;
  const std::string log = testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log")));
  EXPECT_NE(log.find("SSL VPN Client: Connect to the server failed, please login again!"), std::string::npos) << log;
}

// The box file goes before the terminal: unattended runs keep their record.
TEST_F(MessageBoxes, TheRecordFileStillTakesTheBoxesWhereNoOneSeesThem) {
  testsupport::TempTree tree;
  const std::string file = tree.File("boxes.txt");
  setenv(kMessageBoxRecordVariable, file.c_str(), 1);
  SetUiLanguage(1033);
  SetMessageBoxPresenter(PresentUnseenMessageBox);
  {
    testsupport::StandardErrorTo errors(tree.File("errors.txt"));
    EXPECT_EQ(ShowResMessageBox(2012, MB_OKCANCEL), IDOK);
  }
  unsetenv(kMessageBoxRecordVariable);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "SSL VPN Client\t1\tConnect to the server failed, please login again!\n");
  EXPECT_EQ(testsupport::ReadFileBytes(tree.File("errors.txt")), "");
}

// A box may show what the gateway wrote (a host check names the process its policy
// named): in the log and on the terminal that text stays in the box's one line, and
// nothing of it passes for a line of the client's or turns the line around.
TEST_F(MessageBoxes, TheGatewaysTextInABoxNoOneSeesCannotForgeALine) {
  testsupport::TempTree tree;
  OpenLogFiles(tree.path() + "/");
  SetUiLanguage(1033);
  SetMessageBoxPresenter(PresentUnseenMessageBox);
  const std::string forged =
      "1. Process:\x1b[2Jcalc\r[ERROR][2026-01-01 00:00:00 000]FORGED-BY-GATEWAY \xe2\x80\xae" "exe.txt";
  {
    testsupport::StandardErrorTo errors(tree.File("errors.txt"));
    EXPECT_EQ(ShowSecurityCheckFailedBox(forged + "\n" + std::string(5000, 'x')), IDOK);
  }
  CloseLogFiles();
  const std::string terminal = testsupport::ReadFileBytes(tree.File("errors.txt"));
  EXPECT_NE(terminal.find(": Security check failed: 1. Process:\\x1b[2Jcalc\\x0d[ERROR][2026-01-01 00:00:00 000]"
                          "FORGED-BY-GATEWAY \\u202eexe.txt\\nxxx"),
            std::string::npos)
      << terminal;
  const std::string log = testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log")));
  EXPECT_NE(log.find("]Message box (no display, closed at once): Security check failed: 1. Process:\\x1b[2Jcalc\\r"
                     "[ERROR][2026-01-01 00:00:00 000]FORGED-BY-GATEWAY \\xe2\\x80\\xaeexe.txt\\nxxx"),
            std::string::npos)
      << log;
  for (const std::string& text : {terminal, log}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(text.find("\r[ERROR]"), std::string::npos);
  }
  // The long text is cut, not the line dropped: one line ends the log.
  EXPECT_EQ(log.substr(log.size() - 5), "...\r\n");
}
