#pragma once
// What the window drawing tests share: every text a window shows, whether a text is
// in the other script, and how many colours a drawing holds (an empty window has few).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QString>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client/core/settings.h"

namespace uitest {

inline bool HasNonAscii(const QString& text) {
  for (QChar c : text)
    if (c.unicode() > 0x7F) return true;
  return false;
}

// Every text a window shows: its title, labels, buttons, group titles, tabs, list
// headers and menu entries.
inline std::vector<QString> ShownTexts(QWidget* window) {
  std::vector<QString> texts{window->windowTitle()};
  for (QLabel* l : window->findChildren<QLabel*>())
    if (l->pixmap().isNull()) texts.push_back(l->text());
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
    if (!b->text().isEmpty()) texts.push_back(b->text());
  for (QGroupBox* g : window->findChildren<QGroupBox*>()) texts.push_back(g->title());
  for (QTabWidget* t : window->findChildren<QTabWidget*>())
    for (int i = 0; i < t->count(); ++i) texts.push_back(t->tabText(i));
  for (QTreeWidget* t : window->findChildren<QTreeWidget*>()) {
    for (int c = 0; c < t->columnCount(); ++c) texts.push_back(t->headerItem()->text(c));
    for (int r = 0; r < t->topLevelItemCount(); ++r)
      for (int c = 0; c < t->columnCount(); ++c) texts.push_back(t->topLevelItem(r)->text(c));
  }
  if (auto* menu = qobject_cast<QMenu*>(window))
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts.push_back(a->text());
  return texts;
}

inline int DistinctColours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

// Where the drawings go: <build>/artefacts/ui.
inline std::string ArtefactFolder() { return std::string(CORVANE_BINARY_DIR) + "/artefacts/ui/"; }

// Draws the window into <artefacts>/<name>-<language>.png and checks that it is not
// empty and that every text it shows is in the language (texts that read the same in
// both are named in `same`).
inline void RenderAndCheck(QWidget* window, const std::string& name, uint16_t language,
                           const std::set<std::string>& same) {
  SCOPED_TRACE(name);
  QDir().mkpath(QString::fromStdString(ArtefactFolder()));
  window->show();
  QApplication::processEvents();
  QImage image = window->grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_GT(DistinctColours(image), 8);
  const std::string path = ArtefactFolder() + name + "-" + std::to_string(language) + ".png";
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
  for (const QString& text : ShownTexts(window)) {
    if (same.count(text.toStdString())) continue;
    if (language == kLanguageChinese)
      EXPECT_TRUE(HasNonAscii(text)) << "untranslated: " << text.toStdString();
    else
      EXPECT_FALSE(HasNonAscii(text)) << "not English: " << text.toStdString();
  }
  window->hide();
}

}  // namespace uitest
