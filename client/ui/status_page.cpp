/*
 * Builds the Status page and keeps it current: the constructor names every control with
 * ControlName so it can be looked up by object name, lays out the connection and activity groups,
 * refreshes once and starts a timer that calls Refresh every kStatusRefreshMs. Refresh passes the
 * page's StatusShown, the current ConnectionState and TunnelInfo's counters to RefreshStatus. It
 * applies only the fields that come back set, then updates the unreachable reason, and finally
 * calls the afterRefresh hook.
 */
#include "client/ui/status_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/tunnel/connection_state.h"
#include "client/core/tunnel_info.h"
#include "client/ui/connection_dialogs.h"
#include "client/ui/icons.h"
#include "client/ui/ui_text.h"

namespace {

constexpr int kActivityIconSize = 32;
// The state text of the page's template, shown until the first state change.
constexpr uint32_t kStringTemplateState = 2006;

// Returns the label it was given, so a label can be created, named and stored in one expression.
QLabel* Named(QLabel* label, int id) {
  label->setObjectName(ControlName(id));
  return label;
}

}  // namespace

StatusPage::StatusPage(QWidget* parent) : QWidget(parent) {
  setObjectName(ControlName(kStatusPageId));

  auto* connection = new QGroupBox(DlgText("Connection"), this);
  auto* connectionGrid = new QGridLayout(connection);
  state_ = Named(new QLabel(ResText(kStringTemplateState), connection), kStatusStateText);
  speed_ = Named(new QLabel(QStringLiteral("0 KB/s"), connection), kStatusSpeedText);
  connectionGrid->addWidget(new QLabel(DlgText("Status"), connection), 0, 0);
  connectionGrid->addWidget(state_, 0, 1);
  connectionGrid->addWidget(new QLabel(DlgText("Speed"), connection), 1, 0);
  connectionGrid->addWidget(speed_, 1, 1);
  reason_ = Named(new QLabel(connection), kStatusReasonText);
  reason_->setWordWrap(true);
  // The gateway's name is the user's text, shown as written, never as markup.
  reason_->setTextFormat(Qt::PlainText);
  // Stays hidden until Refresh produces a non-empty reason.
  reason_->hide();
  connectionGrid->addWidget(reason_, 2, 0, 1, 2);
  connectionGrid->setColumnStretch(1, 1);
  // The activity grid gives its title column the same 90 minimum, so the values of both groups
  // start in line.
  connectionGrid->setColumnMinimumWidth(0, 90);

  auto* activity = new QGroupBox(DlgText("Activity"), this);
  auto* activityGrid = new QGridLayout(activity);
  sent_ = Named(new QLabel(QStringLiteral("0"), activity), kStatusSentBytes);
  received_ = Named(new QLabel(QStringLiteral("0"), activity), kStatusReceivedBytes);
  activity_ = Named(new QLabel(activity), kStatusActivityIcon);
  activity_->setFixedSize(kActivityIconSize, kActivityIconSize);
  auto* sentTitle = new QLabel(DlgText("Sent"), activity);
  auto* receivedTitle = new QLabel(DlgText("Received"), activity);
  sentTitle->setAlignment(Qt::AlignRight);
  sent_->setAlignment(Qt::AlignRight);
  activityGrid->addWidget(sentTitle, 0, 1);
  // The icon spans both rows in column 2, between the sent and received columns.
  activityGrid->addWidget(activity_, 0, 2, 2, 1, Qt::AlignCenter);
  activityGrid->addWidget(receivedTitle, 0, 3);
  activityGrid->addWidget(new QLabel(DlgText("Bytes"), activity), 1, 0);
  activityGrid->addWidget(sent_, 1, 1);
  activityGrid->addWidget(received_, 1, 3);
  activityGrid->setColumnMinimumWidth(0, 90);
  activityGrid->setColumnStretch(1, 1);
  activityGrid->setColumnStretch(3, 1);

  details_ = new QPushButton(DlgText("Details ..."), this);
  details_->setObjectName(ControlName(kStatusDetailsButton));
  QObject::connect(details_, &QPushButton::clicked, this, [this] { OpenDetails(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(details_);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(connection);
  layout->addWidget(activity);
  layout->addLayout(buttons);
  layout->addStretch(1);

  // Fills the page once before the timer's first tick; this first call compares against a zeroed
  // StatusShown, so its speed is the whole byte count so far.
  Refresh();
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_.start(kStatusRefreshMs);
}

void StatusPage::Refresh() {
  StatusChanges c = RefreshStatus(shown_, ConnectionState.load(), TunnelInfo.txBytes.load(),
                                  TunnelInfo.rxBytes.load());
  details_->setEnabled(c.detailsEnabled);
  if (c.stateText) state_->setText(ResText(*c.stateText));
  if (c.sent) sent_->setText(QString::fromStdString(*c.sent));
  if (c.received) received_->setText(QString::fromStdString(*c.received));
  if (c.speed) speed_->setText(QString::fromStdString(*c.speed));
  if (c.icon) {
    activity_->setPixmap(IconPixmap(*c.icon, kActivityIconSize));
    // A pixmap carries no id, so the id is also stored as a property; the UI dump reads it back
    // from there.
    activity_->setProperty("iconId", *c.icon);
  }
  const QString reason =
      QString::fromStdString(UnreachableText(ConnectionState.load(), LastGatewayUnreachable()));
  // Compared with the label's text so that the text and its visibility change only when the reason
  // does; an empty reason hides the label.
  if (reason != reason_->text()) {
    reason_->setText(reason);
    reason_->setVisible(!reason.isEmpty());
  }
  // Runs last, so the hook sees the page with this refresh applied.
  if (afterRefresh) afterRefresh();
}

void StatusPage::OpenDetails() {
  // Parented to the page and shown without blocking; each click opens another window.
  auto* details = new DetailsDialog(this);
  details->show();
}
