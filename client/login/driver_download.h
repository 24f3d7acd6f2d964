#pragma once
// The USB-key driver download of the USB-key page: the gateway's driver URL (from its
// client configuration) into a file the user chose.
#include <cstdint>
#include <string>

namespace platform {
class Event;
}

// How long the desktop user's process may take to save the driver where they chose.
constexpr uint32_t kDriverSaveMs = 30000;
// How long the user's process may take to look whether the chosen file exists.
constexpr uint32_t kDriverLookMs = 2000;

// Whether something stands at path, looked at as the desktop user (the client's thread
// never waits on a file system of theirs): 1 when it does, 0 when not, -1 when the look
// did not end within kDriverLookMs.
int DriverFileExists(const std::string& path);

// Downloads ClientSettings.usbKeyDriverUrl into path. True when the gateway answered
// with status 200 and the whole body was saved. The body arrives in a file of the
// client's own, in a folder of this download that only root may enter; then a process
// of the desktop user's (platform/desktop_user.h), who chose where it goes, writes it to
// a new file beside path that replaces it only when whole, so a failed download never
// deletes or spoils a file that stood there before. The client does no file work
// where the user can reach: that process is given up, the download failed, when it has
// not ended within kDriverSaveMs or stop (may be null) is signalled, which cancels the
// download as well.
bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop);
