#pragma once
// The updater's progress window: a status line, a separator, a detail line, a progress
// bar with its percentage, no buttons. A worker thread does the work and posts status
// messages; the window only shows them (ProgressView) and closes on a final one.
#include <QDialog>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "updater/update_progress.h"
#include "updater/update_worker.h"

class QLabel;
class QProgressBar;
class CQuorixUpdateApp;

class CQuorixUpdateDlg : public QDialog {
 public:
  using Worker = std::function<int32_t(CQuorixUpdateApp& app, const StatusPoster& post)>;

  // worker defaults to UpdateThreadProc. The dialog takes over the environment's
  // endProcess: ending the process from the worker closes the window with 0 instead.
  explicit CQuorixUpdateDlg(CQuorixUpdateApp& app, Worker worker = nullptr);
  ~CQuorixUpdateDlg() override;

  // Starts the worker and runs the window until a final status; returns that status.
  int Run();

  // Safe from any thread: queued to the window's thread.
  void Post(int32_t code, int32_t value);

  const ProgressView& view() const { return view_; }

 protected:
  void reject() override;  // Esc and the close box do nothing while the worker runs
  void closeEvent(class QCloseEvent* event) override;
  void customEvent(QEvent* event) override;

 private:
  void Apply(int32_t code, int32_t value);
  void Draw();
  void WakeWindow();
  // Runs on the window's thread when the worker has queued something.
  void TakePosted();

  CQuorixUpdateApp& app_;
  Worker work_;
  ProgressView view_;
  QLabel* status_;
  QLabel* detail_;
  QLabel* percent_;
  QProgressBar* bar_;
  std::thread thread_;
  bool closing_ = false;
  // What the worker hands to the window. It passes through this queue under a lock;
  // the event that wakes the window is a bare QEvent that Qt allocates, queues and
  // deletes itself, so nothing of ours travels inside Qt's cross-thread hand-over,
  // whose order the thread checker cannot see. Being a posted event, it keeps its place
  // among other work queued to the window.
  std::mutex postedLock_;
  struct Posted {
    bool end;  // the worker ended the process: close with code
    int32_t code;
    int32_t value;
  };
  std::deque<Posted> posted_;
};

// The updater's message box: OK only, no icon, the program's name as caption; recorded
// instead of shown when CORVANE_MESSAGE_BOXES names a file (unattended runs, tests).
void ShowUpdateMessageBox(const std::string& text);
