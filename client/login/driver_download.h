#pragma once
// The USB-key driver download of the USB-key page: the gateway's driver URL (from its
// client configuration) into a file the user chose.
#include <string>

namespace platform {
class Event;
}

// Downloads ClientSettings.usbKeyDriverUrl into path. True when the gateway answered
// with status 200 and the whole body was written. The body goes to a new file beside
// path that replaces it only then, so a failed download never deletes or spoils a file
// that stood there before. The files are made, renamed and removed as the desktop user
// (platform/desktop_user.h), who chose where they go; the client only writes the body
// into the descriptor the user hands it. stop (may be null) cancels the download.
bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop);
