/*
 * Runs the updater's progress window offscreen, with one QApplication for the whole suite. The
 * workers post status from another thread and reach the window's thread through blocking queued
 * calls. CORVANE_MESSAGE_BOXES points at a file in the test's folder where boxes are recorded, so
 * tests compare its text instead of waiting for a click.
 */
#include "updater/dialog/update_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/standard_error.h"
#include "support/temp_tree.h"
#include "updater/update_app.h"
#include "updater/update_log.h"
#include "updater/update_strings.h"

namespace {

class UpdateDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The offscreen platform lets the window be made and grabbed with no display. It must be set
    // before QApplication is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Static, because QApplication keeps using argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "update_dialog_test";
    static char* argv[] = {name, nullptr};
    qt_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete qt_;
    qt_ = nullptr;
  }
  void SetUp() override {
    setenv("CORVANE_MESSAGE_BOXES", tree_.File("boxes").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CORVANE_MESSAGE_BOXES");
    // Resets the language so a language chosen by one test does not carry into the next.
    SetUpdateLanguage(0);
  }
  static QApplication* qt_;
  testsupport::TempTree tree_;
};
QApplication* UpdateDialog::qt_ = nullptr;

// A worker that walks the window through a whole update and ends with `final`.
CQuorixUpdateDlg::Worker Scripted(int32_t final, CQuorixUpdateDlg** dialog, ProgressView* seen) {
  // After these posts, which reach install step 2 of 4, the snapshot is expected to read
  // "Installing components" and "50%".
  return [final, dialog, seen](CQuorixUpdateApp&, const StatusPoster& post) {
    post(kStatusRange, 100);
    post(kStatusPosition, 50);
    post(kStatusPosition, 100);
    post(kStatusDownloadTotal, 3 * 1048576);
    for (int i = 0; i < 150; ++i) post(kStatusBlock, 10240);
    post(kStatusInstallSteps, 4);
    post(kStatusInstallPosition, 1);
    post(kStatusInstallPosition, 2);
    // Let the window draw what it has before the end, for the picture.
    QMetaObject::invokeMethod(*dialog, [dialog, seen] {
      *seen = (*dialog)->view();
      std::filesystem::create_directories(std::string(CORVANE_BINARY_DIR) + "/screenshots");
      (*dialog)->grab().save(QString::fromStdString(std::string(CORVANE_BINARY_DIR) +
                                                    "/screenshots/update_progress.png"));
    }, Qt::BlockingQueuedConnection);
    // Posted only after the blocking call has returned, so the snapshot in seen never holds the
    // final status.
    post(final, 0);
    return final;
  };
}

TEST_F(UpdateDialog, TheWindowShowsTheWorkersProgressAndClosesWithItsStatus) {
  struct Case {
    int32_t final;
    const char* box;
  } cases[] = {
      {kStatusDone, ""},
      {kStatusClientNotStarted, "Update failed"},
      {kStatusBadSignature, "SSL VPN setup signature information is illegal, please contact the administrator"},
  };
  SetUpdateLanguage(1033);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final);
    // Removed before each case so a box from an earlier case is not counted. A case without a box
    // expects no file or an empty one.
    std::filesystem::remove(tree_.File("boxes"));
    CQuorixUpdateApp app(UpdateEnvironment{});
    CQuorixUpdateDlg* dialog = nullptr;
    ProgressView seen;
    auto window = std::make_unique<CQuorixUpdateDlg>(app, Scripted(c.final, &dialog, &seen));
    // The worker was given &dialog before the window existed. It is filled in here, before Run,
    // because the worker's invokeMethod dereferences it.
    dialog = window.get();
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Initializing");
    EXPECT_EQ(dialog->Run(), c.final);
    EXPECT_EQ(seen.status, "Installing components");
    EXPECT_EQ(seen.percent, "50%");
    const std::string boxes = testsupport::FileExists(tree_.File("boxes")) ? testsupport::ReadFileBytes(tree_.File("boxes")) : "";
    // A recorded box is "updater_dialog_update_dialog_test", 0 and the text, separated by tabs and
    // ended by a newline.
    EXPECT_EQ(boxes, *c.box ? std::string("updater_dialog_update_dialog_test\t0\t") + c.box + "\n" : "");
  }
}

TEST_F(UpdateDialog, EscapeDoesNotCloseTheWindowWhileTheWorkerRuns) {
  CQuorixUpdateApp app(UpdateEnvironment{});
  CQuorixUpdateDlg* dialog = nullptr;
  auto window = std::make_unique<CQuorixUpdateDlg>(app, [&dialog](CQuorixUpdateApp&, const StatusPoster& post) {
    // Escape and then close() are sent on the window's thread while the worker still runs. The
    // next blocking call checks from that thread that the window stayed visible.
    QMetaObject::invokeMethod(dialog, [&dialog] {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &escape);
      dialog->close();
    }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(dialog, [&dialog] { EXPECT_TRUE(dialog->isVisible()); }, Qt::BlockingQueuedConnection);
    post(kStatusDone, 0);
    return kStatusDone;
  });
  dialog = window.get();
  EXPECT_EQ(dialog->Run(), kStatusDone);
}

TEST_F(UpdateDialog, EndingTheProcessFromTheWorkerClosesTheWindowWithZero) {
  CQuorixUpdateApp app(UpdateEnvironment{});
  CQuorixUpdateDlg dialog(app, [](CQuorixUpdateApp& a, const StatusPoster& post) {
    post(kStatusRange, 100);
    // Run returns 0 here, not the worker's kStatusDone, and no final status is shown.
    a.m_env.endProcess(0);
    return kStatusDone;
  });
  EXPECT_EQ(dialog.Run(), 0);
  EXPECT_FALSE(dialog.view().closed) << "no final status was shown";
}

}  // namespace

// On a platform no one sees (the offscreen one here) and without a box file, the
// updater's box is told on standard error and in its log and does not wait for a click.
TEST_F(UpdateDialog, ABoxNoOneSeesIsToldOnTheTerminalAndInTheLog) {
  // Without the variable the box takes its no-display path instead of the box file.
  unsetenv("CORVANE_MESSAGE_BOXES");
  UpdateLogOpen(tree_.File("update.log"));
  {
    // Standard error goes to errors.txt only inside this block, around the one box.
    testsupport::StandardErrorTo errors(tree_.File("errors.txt"));
    ShowUpdateMessageBox("Check update failed!");
  }
  UpdateLogClose();
  // One line: the program's name, then the text (the caption is that name too).
  EXPECT_EQ(testsupport::TerminalTexts(tree_.File("errors.txt")), std::vector<std::string>{"Check update failed!"});
  // The log holds UTF-16LE bytes, so it is converted before searching.
  const std::string log = testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree_.File("update.log")));
  EXPECT_NE(log.find("Message box (no display, closed at once):"), std::string::npos) << log;
  EXPECT_NE(log.find("Check update failed!"), std::string::npos) << log;
}
