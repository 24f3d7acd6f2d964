#pragma once
// What the progress window shows, as one record that the worker's status messages
// change. The window draws it; the tests read it.
#include <cstdint>
#include <string>

// Status codes the worker posts (with a value).
constexpr int32_t kStatusDone = 0;             // close
constexpr int32_t kStatusRange = 1;            // progress range 0..100
constexpr int32_t kStatusPosition = 2;         // position = value, percentage = value
constexpr int32_t kStatusDownloadTotal = 3;    // bytes of all installers
constexpr int32_t kStatusBlock = 4;            // bytes of one received block
constexpr int32_t kStatusInstallSteps = 5;     // number of install steps
constexpr int32_t kStatusInstallPosition = 6;  // install step reached
constexpr int32_t kStatusClientNotStarted = -1;
constexpr int32_t kStatusBadSignature = -2;

struct ProgressView {
  int64_t upper = 100;  // the bar's range is 0..upper
  int64_t position = 0;  // within 0..upper, as a progress bar keeps it
  std::string status;   // the line above the separator
  std::string detail;   // the line under it
  std::string percent;  // beside the bar
  bool closed = false;
  int32_t closeCode = 0;       // the status that closed the window
  uint32_t messageBox = 0;     // the string shown in a box before closing, 0 for none
};

// The window's initial texts.
ProgressView InitialProgressView();

// Applies one status message. Codes not listed above are ignored.
void OnUpdateStatus(ProgressView* view, int32_t code, int32_t value);

// "%.2lf MB" above 1048575 bytes, else "%.2lf KB".
std::string FormatByteSize(int32_t bytes);
