#pragma once
// The USB-key driver download of the USB-key page: the gateway's driver URL (from its
// client configuration) into a file the user chose.
#include <cstdint>
#include <string>

namespace platform {
class Event;
}

// The download is bounded as it arrives: the gateway (or anyone on the path, its
// certificate unchecked at first contact) fills root's folder, which may be RAM, with
// no more than a driver installer takes, and holds it no longer than such a download
// lasts on a slow link. Past either bound the transfer stops and its file goes.
constexpr uint32_t kDriverMaxBytes = 64 * 1024 * 1024;
constexpr uint32_t kDriverDownloadMs = 300000;
// The time limit in use: kDriverDownloadMs, shorter for tests (CORVANE_TIMING
// driver_download_ms, client/tunnel/timing_overrides.h).
extern uint32_t driverDownloadMs;

// How long the desktop user's process may take to save the driver where they chose.
constexpr uint32_t kDriverSaveMs = 30000;
// How long the user's process may take to look whether the chosen file exists.
constexpr uint32_t kDriverLookMs = 2000;

// Whether something stands at path, looked at as the desktop user (the client's thread
// never waits on a file system of theirs): 1 when it does, 0 when not, -1 when the look
// did not end within kDriverLookMs or before stop (may be null) was signalled.
int DriverFileExists(const std::string& path, const platform::Event* stop);

// Downloads ClientSettings.usbKeyDriverUrl into path. True when the gateway answered
// with status 200 and the whole body, within kDriverMaxBytes and driverDownloadMs, was
// saved. The body arrives in a file of the client's own, in a folder of this download
// that only root may enter, and the folder goes when the download ends; then
// SaveDriverFile. A failed download logs its cause.
bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop);

// Saves the downloaded body (body: the client's own file, open for reading) at path:
// a process of the desktop user's (platform/desktop_user.h), who chose where it goes,
// writes it to a new file beside path that replaces it only when whole, so a failed
// save never deletes or spoils a file that stood there before. The client does no file
// work where the user can reach: that process is given up, the save failed, when it has
// not ended within kDriverSaveMs or stop (may be null) is signalled. False, nothing
// saved, when the body cannot be read whole.
bool SaveDriverFile(int body, const std::string& path, const platform::Event* stop);
