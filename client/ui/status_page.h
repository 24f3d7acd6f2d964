#pragma once
// The Status page (131), the main dialog's only tab: connection state, speed, the byte
// counters and an activity icon, refreshed every second from the session's records,
// also while hidden. "Details ..." opens the Connection Details window.
#include <QTimer>
#include <QWidget>

#include <functional>

#include "client/ui/status_values.h"

class QLabel;
class QPushButton;

constexpr int kStatusPageId = 131;
// Controls of the page.
constexpr int kStatusSentBytes = 1007;
constexpr int kStatusReceivedBytes = 1008;
constexpr int kStatusSpeedText = 1009;
constexpr int kStatusStateText = 1010;
constexpr int kStatusActivityIcon = 1011;
constexpr int kStatusDetailsButton = 1018;
// Why the gateway could not be reached, while no session is up; hidden when empty.
constexpr int kStatusReasonText = 1019;

class StatusPage : public QWidget {
 public:
  explicit StatusPage(QWidget* parent);
  // RefreshStatusPage: reads ConnectionState and TunnelInfo's counters.
  void Refresh();
  // Called after every refresh (the test-only state dump uses it).
  std::function<void()> afterRefresh;

 private:
  void OpenDetails();

  QTimer timer_;
  StatusShown shown_;
  QLabel* state_ = nullptr;
  QLabel* speed_ = nullptr;
  QLabel* sent_ = nullptr;
  QLabel* received_ = nullptr;
  QLabel* activity_ = nullptr;
  QLabel* reason_ = nullptr;
  QPushButton* details_ = nullptr;
};
