#include "client/login/driver_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "common/http/internet_http_client.h"
#include "platform/desktop_user.h"
#include "platform/text.h"

namespace {

constexpr uint32_t kHttpOk = 200;
// The file is the user's, saved where they chose: readable by others like any save.
constexpr mode_t kSavedFileMode = 0644;

std::atomic<unsigned> downloadNumber{0};

// The partial file beside the chosen one, made new by the desktop user; its
// descriptor, invalid when it could not be made.
platform::UniqueFd MakePartFile(const std::string& part) {
  platform::UserWorkResult r = platform::DoAsDesktopUser([&](platform::UserReply& reply) {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSavedFileMode);
    if (fd < 0) return 1;
    if (::fchmod(fd, kSavedFileMode) != 0) {
      ::unlink(part.c_str());
      return 1;
    }
    reply.HandBack(fd);
    return 0;
  });
  return r.code == 0 ? std::move(r.descriptor) : platform::UniqueFd();
}

// As the desktop user: the partial file becomes the chosen one (keep), or goes.
bool FinishPartFile(const std::string& part, const std::string& path, bool keep) {
  platform::UserWorkResult r = platform::DoAsDesktopUser([&](platform::UserReply&) {
    if (keep && ::rename(part.c_str(), path.c_str()) == 0) return 0;
    ::unlink(part.c_str());
    return 1;
  });
  return r.code == 0;
}

}  // namespace

bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop) {
  LogInfo("DownloadDriverThreadProc: Start download usb key driver");
  // A name beside path that no other download of this process uses.
  const std::string part = path + "." + std::to_string(::getpid()) + "-" + std::to_string(++downloadNumber) + ".part";
  // The body goes into the file the desktop user made and handed over open: the client
  // never reaches the file through its path, which the user may change at will.
  platform::UniqueFd file = MakePartFile(part);
  int descriptor = file.get();
  InternetHttpClient client;
  client.m_bKeepConnection = 1;
  client.m_pStopEvent = stop;
  client.m_strVerb = "GET";
  bool ok = false;
  uint32_t size = 0;
  uint32_t status = 0;
  const bool received =
      file.valid() &&
      client.SetUrl(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.usbKeyDriverUrl))) &&
      client.SendRequest(&descriptor, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToDescriptor) == 1;
  if (!received) {
    LogInfo("DownloadDriverThreadProc: HttpDownload USBKeyDriver failed!");
  } else if (!client.QueryStatusCode(&status)) {
    LogInfo("DownloadDriverThreadProc: Query http status failed!");
  } else if (status != kHttpOk) {
    LogInfo("DownloadDriverThreadProc: Http status is %d", static_cast<int>(status));
  } else {
    LogInfo("DownloadDriverThreadProc: Download usb key driver success");
    ok = true;
  }
  client.Close();
  if (file.valid()) {
    ok = ok && ::fsync(file.get()) == 0;
    file.reset();
    ok = FinishPartFile(part, path, ok) && ok;
  }
  return ok;
}
