#include "updater/update_progress.h"

#include <cstdio>
#include <string>

#include "updater/update_strings.h"

namespace {

std::string Percent(int64_t value) { return std::to_string(value) + "%"; }

// The bar keeps its position within its range: a position set outside it, or left
// outside by a new range, stands at the nearest end, as a progress bar does.
void MoveTo(ProgressView* view, int64_t position) {
  view->position = position < 0 ? 0 : position > view->upper ? view->upper : position;
}

void SetRange(ProgressView* view, int64_t upper) {
  view->upper = upper < 0 ? 0 : upper;
  MoveTo(view, view->position);
}

// The position as a share of the range. A range of 0 (a total below 1 KiB) is complete
// as soon as anything moves, instead of a division by zero.
std::string Share(int64_t position, int64_t upper) {
  if (upper <= 0) return Percent(100);
  return Percent(position * 100 / upper);
}

std::string Downloaded(int64_t done, int64_t total) {
  const auto clamp = [](int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
  };
  const std::string a = FormatByteSize(clamp(done));
  const std::string b = FormatByteSize(clamp(total));
  const char* format = UpdateString(kStrDownloadProgress);
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a.c_str(), b.c_str());
  return buffer;
}

}  // namespace

std::string FormatByteSize(int32_t bytes) {
  char buffer[64];
  if (bytes > 1048575) {
    std::snprintf(buffer, sizeof buffer, "%.2lf MB", bytes / 1048576.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2lf KB", bytes / 1024.0);
  }
  return buffer;
}

ProgressView InitialProgressView() {
  ProgressView view;
  view.status = UpdateString(kStrCheckingForUpdate);
  view.detail = UpdateString(kStrCheckProgress);
  view.percent = "0%";
  return view;
}

void OnUpdateStatus(ProgressView* view, int32_t code, int32_t value) {
  switch (code) {
    case kStatusRange:
      SetRange(view, 100);
      break;
    case kStatusPosition:
      MoveTo(view, value);
      view->percent = Percent(value);
      break;
    case kStatusDownloadTotal:
      view->status = UpdateString(kStrDownloading);
      view->detail = Downloaded(0, value);
      SetRange(view, value / 1024);
      break;
    case kStatusBlock:
      MoveTo(view, view->position + value / 1024);
      view->percent = Share(view->position, view->upper);
      view->detail = Downloaded(view->position * 1024, view->upper * 1024);
      break;
    case kStatusInstallSteps:
      view->status = UpdateString(kStrInstalling);
      view->detail = UpdateString(kStrOverallProgress);
      SetRange(view, value);
      break;
    case kStatusInstallPosition:
      MoveTo(view, value);
      view->percent = Share(static_cast<int64_t>(value), view->upper);
      break;
    case kStatusDone:
    case kStatusClientNotStarted:
    case kStatusBadSignature:
      view->closed = true;
      view->closeCode = code;
      view->messageBox = code == kStatusClientNotStarted ? kStrUpdateFailed
                         : code == kStatusBadSignature   ? kStrBadSignature
                                                         : 0;
      break;
    default:
      break;
  }
}
