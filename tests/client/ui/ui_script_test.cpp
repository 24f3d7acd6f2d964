// The script of user actions that end-to-end tests hand the program: its lines are
// carried out on the windows as a user would, a label's link included.
#include "client/ui/ui_script.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/temp_tree.h"
#include "ui_fixture.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFileBytes;

class UiScriptTest : public uitest::UiTest {};

// What the script's log says once it holds count lines, waiting up to 30 s.
std::string ScriptLog(const std::string& script, size_t count) {
  QElapsedTimer since;
  since.start();
  std::string log;
  while (!since.hasExpired(30000)) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    log = FileExists(script + ".log") ? ReadFileBytes(script + ".log") : "";
    if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= count) break;
  }
  return log;
}

// "click" on a label follows its link as a user's click does; a label that shows no
// link, or shows its markup as plain text, has none to follow and fails the script.
TEST_F(UiScriptTest, AClickOnALabelFollowsItsLink) {
  const struct {
    const char* name;
    const char* text;
    Qt::TextFormat format;
    std::string log;
    const char* followed;
  } cases[] = {
      {"a link", "<a href=\"driver\">Download</a>", Qt::RichText, "done wait 500\ndone click 501\n", "driver"},
      {"no link", "Download", Qt::RichText, "done wait 500\nfailed click 501\n", ""},
      {"markup as text", "<a href=\"driver\">Download</a>", Qt::PlainText, "done wait 500\nfailed click 501\n", ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.setObjectName("500");
    auto* label = new QLabel(&window);
    label->setObjectName("501");
    label->setTextFormat(c.format);
    label->setText(QString::fromUtf8(c.text));
    QString followed;
    QObject::connect(label, &QLabel::linkActivated, [&](const QString& href) { followed = href; });
    window.show();
    const std::string script = tree.File("script-" + std::to_string(run++) + ".txt");
    testsupport::WriteFileBytes(script, "wait 500\nclick 501\n");
    ::setenv(kUiScriptVariable, script.c_str(), 1);
    StartUiScript();
    ::unsetenv(kUiScriptVariable);
    EXPECT_EQ(ScriptLog(script, 2), c.log);
    EXPECT_EQ(followed.toStdString(), c.followed);
  }
}

}  // namespace
