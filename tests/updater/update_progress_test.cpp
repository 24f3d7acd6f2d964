/*
 * Checks how the progress window's view changes as update status codes arrive: range and position
 * statuses drive the check phase, a download total and its blocks drive the download bar in KiB,
 * install steps drive the install bar, and final codes close the window with a box. Each test
 * starts from InitialProgressView and feeds codes through OnUpdateStatus in order, since later
 * codes reset ranges set by earlier ones. The texts depend on the language chosen with
 * SetUpdateLanguage, which the fixture sets for every test.
 */
#include "updater/update_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/update_strings.h"

namespace {

class ProgressWindow : public ::testing::Test {
 protected:
  // The expected texts below are the 1033 (English) ones; TearDown sets the language back to 0 so
  // that later tests start from it.
  void SetUp() override { SetUpdateLanguage(1033); }
  void TearDown() override { SetUpdateLanguage(0); }
};

TEST_F(ProgressWindow, DownloadsCountUpInKibibyteStepsOfTheBlocks) {
  ProgressView view = InitialProgressView();
  EXPECT_EQ(view.status, "Checking for update");
  EXPECT_EQ(view.detail, "Check progress");
  OnUpdateStatus(&view, kStatusRange, 100);
  OnUpdateStatus(&view, kStatusPosition, 50);
  EXPECT_EQ(view.percent, "50%");
  OnUpdateStatus(&view, kStatusPosition, 100);
  // Two modules of 2 MiB and 500 KiB.
  OnUpdateStatus(&view, kStatusDownloadTotal, 2 * 1048576 + 500 * 1024);
  EXPECT_EQ(view.status, "Downloading the necessary SSLVPN components");
  // 2609152 bytes is 2548 KiB, which becomes the bar's upper end and is shown as 2.49 MB.
  EXPECT_EQ(view.detail, "Download progress (0.00 KB downloaded, total 2.49 MB)");
  EXPECT_EQ(view.upper, 2548);
  EXPECT_EQ(view.position, 100) << "the position stays until the first block";
  OnUpdateStatus(&view, kStatusBlock, 1000);
  EXPECT_EQ(view.position, 100) << "a block below 1024 bytes adds nothing";
  OnUpdateStatus(&view, kStatusBlock, 10240);
  // 10240 bytes adds 10 KiB, so 100 becomes 110; the 1000-byte block before it counted for
  // nothing.
  EXPECT_EQ(view.position, 110);
  // The downloaded amount follows the position in KiB, 110 × 1024 bytes, not the bytes the blocks
  // carried.
  EXPECT_EQ(view.detail, "Download progress (110.00 KB downloaded, total 2.49 MB)");
  // 110 of 2548 is 4.3%, truncated to 4.
  EXPECT_EQ(view.percent, "4%");
  // 254 more steps of 10 would reach 2650, past the upper end of 2548.
  for (int i = 0; i < 254; ++i) OnUpdateStatus(&view, kStatusBlock, 10240);
  // The bar stops at its end: never more than all of it, nor more downloaded than the total.
  EXPECT_EQ(view.position, 2548);
  EXPECT_EQ(view.percent, "100%");
  EXPECT_EQ(view.detail, "Download progress (2.49 MB downloaded, total 2.49 MB)");
}

TEST_F(ProgressWindow, TheBarsPositionStaysWithinItsRange) {
  // The position is clamped to the range, but the percent text is not: it may go past 100% or
  // below 0%.
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> statuses;
    int64_t position;
    const char* percent;
    const char* detail;  // nullptr: not looked at
  } cases[] = {
      {"a total below the position set before pulls the position to its end",
       {{kStatusRange, 100}, {kStatusPosition, 100}, {kStatusDownloadTotal, 50 * 1024}, {kStatusBlock, 10240}},
       50, "100%", "Download progress (50.00 KB downloaded, total 50.00 KB)"},
      {"the install range pulls the download's position in",
       {{kStatusDownloadTotal, 100 * 1024}, {kStatusBlock, 90 * 1024}, {kStatusInstallSteps, 4}},
       4, "90%", "Overall installation schedule"},
      {"an install step beyond the range stands at its end",
       {{kStatusInstallSteps, 4}, {kStatusInstallPosition, 6}}, 4, "150%", nullptr},
      {"a negative position stands at 0", {{kStatusRange, 100}, {kStatusPosition, -5}}, 0, "-5%", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressView view = InitialProgressView();
    for (const auto& [code, value] : c.statuses) OnUpdateStatus(&view, code, value);
    EXPECT_EQ(view.position, c.position);
    EXPECT_EQ(view.percent, c.percent);
    if (c.detail) {
      EXPECT_EQ(view.detail, c.detail);
    }
  }
}

TEST_F(ProgressWindow, InstallStepsShowTheirShare) {
  ProgressView view = InitialProgressView();
  OnUpdateStatus(&view, kStatusInstallSteps, 6);  // three modules
  EXPECT_EQ(view.status, "Installing components");
  EXPECT_EQ(view.detail, "Overall installation schedule");
  EXPECT_EQ(view.upper, 6);
  std::vector<std::string> shown;
  for (int step = 1; step <= 6; ++step) {
    OnUpdateStatus(&view, kStatusInstallPosition, step);
    shown.push_back(view.percent);
  }
  // Shares are truncated: 1/6 shows 16%, not 17%.
  EXPECT_EQ(shown, (std::vector<std::string>{"16%", "33%", "50%", "66%", "83%", "100%"}));
}

TEST_F(ProgressWindow, ATotalBelowOneKibibyteDividesByNothing) {
  ProgressView view = InitialProgressView();
  OnUpdateStatus(&view, kStatusDownloadTotal, 700);
  // 700 bytes is 0 KiB, so the upper end is 0 and the percent must not divide by it.
  EXPECT_EQ(view.upper, 0);
  OnUpdateStatus(&view, kStatusBlock, 700);
  EXPECT_EQ(view.percent, "100%");
  OnUpdateStatus(&view, kStatusInstallSteps, 0);
  OnUpdateStatus(&view, kStatusInstallPosition, 1);
  EXPECT_EQ(view.percent, "100%");
}

TEST_F(ProgressWindow, FinalStatusesCloseWithTheirBox) {
  struct Case {
    int32_t code;
    uint32_t box;
  } cases[] = {{kStatusDone, 0}, {kStatusClientNotStarted, kStrUpdateFailed}, {kStatusBadSignature, kStrBadSignature}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ProgressView view = InitialProgressView();
    OnUpdateStatus(&view, c.code, 0);
    EXPECT_TRUE(view.closed);
    EXPECT_EQ(view.closeCode, c.code);
    EXPECT_EQ(view.messageBox, c.box);
  }
  ProgressView view = InitialProgressView();
  const ProgressView before = view;
  // Codes that are not status codes leave the view as it was and do not close it.
  OnUpdateStatus(&view, 7, 5);
  OnUpdateStatus(&view, -3, 5);
  EXPECT_FALSE(view.closed);
  EXPECT_EQ(view.detail, before.detail);
}

TEST_F(ProgressWindow, ChineseTextsCarryTheirTab) {
  SetUpdateLanguage(2052);
  ProgressView view = InitialProgressView();
  OnUpdateStatus(&view, kStatusDownloadTotal, 2048);
  // In the Chinese text a tab stands where the English one has a comma.
  EXPECT_EQ(view.detail, "下载进度（已下载0.00 KB\t共2.00 KB）");
  EXPECT_EQ(view.status, "正在下载必要的SSL VPN组件");
}

TEST(FormatByteSize, KibibytesUpToOneMebibyteLess) {
  struct Case {
    int32_t bytes;
    const char* text;
  } cases[] = {{0, "0.00 KB"},          {512, "0.50 KB"},        {1048575, "1024.00 KB"},
               {1048576, "1.00 MB"},    {2609152, "2.49 MB"},    {-2048, "-2.00 KB"},
               {2147483647, "2048.00 MB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes), c.text);
  }
}

}  // namespace
