#include "client/ui/connection_dialogs.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "client/ui/connection_lists.h"
#include "client/ui/ui_text.h"

namespace {

constexpr int kDetailsDialogId = 154;
constexpr int kDetailsList = 1017;
constexpr int kOverlapDialogId = 157;
constexpr int kOverlapList = 1025;
constexpr int kNameColumnWidth = 100;
constexpr int kValueColumnWidth = 150;
constexpr int kOverlapColumnWidth = 140;
// The list's frame and the window's margins around the columns.
constexpr int kListFrameWidth = 40;
constexpr int kDetailsHeight = 160;
constexpr int kOverlapHeight = 220;
constexpr uint32_t kStringName = 135;
constexpr uint32_t kStringValue = 136;
constexpr uint32_t kStringResourceNetwork = 142;
constexpr uint32_t kStringResourceMask = 143;
constexpr uint32_t kStringUseInstead = 141;

// A report-style list filling its window. A column is as wide as designed, or wider
// when its header needs more (the English headers do): headers are shown whole.
QTreeWidget* MakeList(QDialog* dialog, int id, const QStringList& columns, const std::vector<int>& widths) {
  auto* list = new QTreeWidget(dialog);
  list->setObjectName(ControlName(id));
  list->setRootIsDecorated(false);
  list->setHeaderLabels(columns);
  list->header()->setStretchLastSection(false);
  for (size_t i = 0; i < widths.size(); ++i) {
    const int column = static_cast<int>(i);
    list->setColumnWidth(column, std::max(widths[i], list->header()->sectionSizeHint(column)));
  }
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(list);
  return list;
}

// The window wide enough for every column of its list.
void FitWidthToColumns(QDialog* dialog, QTreeWidget* list, int height) {
  dialog->resize(list->header()->length() + kListFrameWidth, height);
}

// The owner is blocked while the window is open and comes back to the front after it.
void BlockOwnerWhileOpen(QDialog* dialog, QWidget* owner) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  QObject::connect(dialog, &QDialog::finished, dialog, [owner] {
    if (!owner) return;
    QWidget* window = owner->window();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace

DetailsDialog::DetailsDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(ControlName(kDetailsDialogId));
  setWindowTitle(DlgText("Connection Details"));
  list_ = MakeList(this, kDetailsList, {ResText(kStringName), ResText(kStringValue)},
                   {kNameColumnWidth, kValueColumnWidth});
  for (const auto& row : DetailsRows())
    list_->addTopLevelItem(new QTreeWidgetItem({QString::fromStdString(row[0]), QString::fromStdString(row[1])}));
  FitWidthToColumns(this, list_, kDetailsHeight);
  BlockOwnerWhileOpen(this, owner);
}

OverlapDialog::OverlapDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(ControlName(kOverlapDialogId));
  setWindowTitle(DlgText("Overlapping Resource Information"));
  list_ = MakeList(this, kOverlapList,
                   {ResText(kStringResourceNetwork), ResText(kStringResourceMask), ResText(kStringUseInstead)},
                   {kOverlapColumnWidth, kOverlapColumnWidth, kOverlapColumnWidth});
  for (const auto& row : OverlapRows())
    list_->addTopLevelItem(new QTreeWidgetItem(
        {QString::fromStdString(row[0]), QString::fromStdString(row[1]), QString::fromStdString(row[2])}));
  FitWidthToColumns(this, list_, kOverlapHeight);
  BlockOwnerWhileOpen(this, owner);
}
