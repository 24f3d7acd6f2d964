// Every window of the client drawn on the offscreen platform in both languages, saved
// as PNG files under <build>/artefacts/ui for people to look at. The test checks what
// can go wrong unseen: a text left untranslated, a window drawn empty, no font for the
// Chinese texts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/net/resources.h"
#include "client/ui/connection_dialogs.h"
#include "client/ui/exit_about_dialogs.h"
#include "client/ui/main_dialog.h"
#include "client/ui/status_page.h"
#include "client/ui/system_settings_dialog.h"
#include "render_support.h"
#include "ui_fixture.h"

namespace {

// Texts that read the same in both languages.
const std::set<std::string> kSameInBothLanguages = {
    "", "0", "0 KB/s", "0 B/s", "IE", "Firefox", "SSL VPN Client v9.1.16.0", "192.168.1.0", "192.168.2.0",
    "24", "16", "192.168.0.0", "192.169.0.0", "198.19.0.10", "5243", "81920", "85.1 KB/s"};

class WindowsRender : public uitest::UiTest,
                      public ::testing::WithParamInterface<uint16_t> {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    language = GetParam();
    SetUiLanguage(language);
    ClientSettings.language = language;
    UseGateway("gw.example", 4433, "0123456789abcdef0123456789abcdef");
    std::strcpy(TunnelInfo.virtualIp, "198.19.0.10");
    TunnelInfo.prefixLength = 24;
    routes[0] = Route("192.168.1.0", 24, "192.168.2.0");
    routes[1] = Route("192.168.0.0", 16, "192.169.0.0");
    TunnelInfo.resourceRoutes = routes;
    TunnelInfo.resourceCount = 2;
  }
  static ResourceRoute Route(const char* network, uint16_t prefix, const char* mapped) {
    ResourceRoute r{};
    std::strcpy(r.network, network);
    r.prefixLength = prefix;
    std::strcpy(r.mappedNetwork, mapped);
    r.overlaps = 1;
    return r;
  }
  // Draws the window into <name>-<language>.png and checks its texts.
  void Render(QWidget* window, const std::string& name) {
    uitest::RenderAndCheck(window, name, language, kSameInBothLanguages);
  }
  uint16_t language = kLanguageEnglish;
  ResourceRoute routes[2];
};

// The headers of a window's lists are shown whole: each column is wide enough for its
// header's text, and the list wide enough for all of its columns.
void ExpectHeadersWhole(QWidget* window) {
  for (QTreeWidget* list : window->findChildren<QTreeWidget*>()) {
    QHeaderView* header = list->header();
    const QFontMetrics metrics(header->font());
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int c = 0; c < list->columnCount(); ++c) {
      const QString text = list->headerItem()->text(c);
      EXPECT_GE(header->sectionSize(c), metrics.horizontalAdvance(text) + margins) << "cut: " << text.toStdString();
    }
    EXPECT_LE(header->length(), list->viewport()->width()) << "the last columns lie beyond the window's edge";
  }
}

}  // namespace

TEST(WindowsFonts, ChineseTextsHaveAFont) {
  EnsureQtApplication();
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
      << "no font for Simplified Chinese (fonts-noto-cjk)";
}

TEST_P(WindowsRender, MainDialogWithTheStatusPage) {
  MainDialog disconnected;
  Render(&disconnected, "main-status-disconnected");

  ConnectionState = STATE_CONNECTED;
  MainDialog connected;
  TunnelInfo.txBytes = 5243;
  TunnelInfo.rxBytes = 81920;
  connected.statusPage()->Refresh();
  Render(&connected, "main-status-connected");
  Render(connected.trayMenu(), "tray-menu");
}

TEST_P(WindowsRender, ConnectionDetailsAndOverlapWindows) {
  DetailsDialog details(nullptr);
  Render(&details, "connection-details");
  ExpectHeadersWhole(&details);
  OverlapDialog overlap(nullptr);
  Render(&overlap, "overlapping-resources");
  ExpectHeadersWhole(&overlap);
}

TEST_P(WindowsRender, SystemSettingsPages) {
  ClientSettings.tunMode = kTunModeAuto;
  ClientSettings.Remember = 1;
  ClientSettings.IE = 1;
  SystemSettingsDialog settings;
  Render(&settings, "system-settings-preferences");
  settings.tabs()->setCurrentIndex(1);
  Render(&settings, "system-settings-clean-traces");
}

TEST_P(WindowsRender, ExitAndAboutDialogs) {
  ExitDialog exit(nullptr);
  Render(&exit, "exit");
  AboutDialog about(nullptr);
  Render(&about, "about");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowsRender, ::testing::Values(kLanguageEnglish, kLanguageChinese),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == kLanguageChinese ? std::string("Chinese") : std::string("English");
                         });
