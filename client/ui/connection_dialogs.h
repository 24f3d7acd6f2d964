#pragma once
// Connection Details (154, from the Status page) and Overlapping Resource Information
// (157, from the tray menu): list windows that show a snapshot taken when they open.
// Each blocks its owner window until it is closed.
#include <QDialog>

class QTreeWidget;

class DetailsDialog : public QDialog {
 public:
  explicit DetailsDialog(QWidget* owner);
  QTreeWidget* list() const { return list_; }

 private:
  QTreeWidget* list_;
};

class OverlapDialog : public QDialog {
 public:
  explicit OverlapDialog(QWidget* owner);
  QTreeWidget* list() const { return list_; }

 private:
  QTreeWidget* list_;
};
