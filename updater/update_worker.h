#pragma once
// The worker behind the progress window: downloads every due module into the run's
// private folder, checks its signature, installs it, and starts the client again; or,
// for the updater's own entry, installs the new updater and hands over to it.
#include <cstdint>
#include <functional>

#include "common/http/internet_http_client.h"

class CQuorixUpdateApp;

// Posts one status message to the window (never waits for it).
using StatusPoster = std::function<void(int32_t status, int32_t value)>;

// The worker's HTTP client: the file sink also reports every block it wrote.
class ProgressHttpClient : public InternetHttpClient {
 public:
  explicit ProgressHttpClient(StatusPoster post) : post_(std::move(post)) {}
  int32_t OnDataToDescriptor(int32_t stage, const void* data, uint32_t size) override;

 private:
  StatusPoster post_;
};

// How long a running program being replaced gets to close before it is ended.
constexpr int kProgramCloseGraceMs = 10000;

// Runs the whole update and returns the final status it posted (0, -1, -2), or ends
// the process through the environment on the updater path.
int32_t UpdateThreadProc(CQuorixUpdateApp& app, const StatusPoster& post);

// True when an updater package of this version ("%d,%d,%d,%d") is one of the new
// style (not 7.x up to 7.1.11.0, nor 8.x up to 8.1.4.0).
bool IsNewStyleUpdaterPackage(const std::string& version);
