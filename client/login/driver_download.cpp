#include "client/login/driver_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "common/http/internet_http_client.h"
#include "platform/text.h"

namespace {

constexpr uint32_t kHttpOk = 200;
// The file is the user's, saved where they chose: readable by others like any save.
constexpr mode_t kSavedFileMode = 0644;

std::atomic<unsigned> downloadNumber{0};

// A name beside path that no other download of this process uses.
std::string PartFileName(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + "-" + std::to_string(++downloadNumber) + ".part";
}

}  // namespace

bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop) {
  LogInfo("DownloadDriverThreadProc: Start download usb key driver");
  const std::string part = PartFileName(path);
  InternetHttpClient client;
  client.m_bKeepConnection = 1;
  client.m_pStopEvent = stop;
  client.m_strVerb = "GET";
  bool ok = false;
  uint32_t size = 0;
  uint32_t status = 0;
  const bool received =
      client.SetUrl(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.usbKeyDriverUrl))) &&
      client.SendRequest(const_cast<char*>(part.c_str()), &size, nullptr, 0, nullptr, 0,
                         &InternetHttpClient::OnDataToFile) == 1;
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
  if (ok) ok = ::chmod(part.c_str(), kSavedFileMode) == 0 && std::rename(part.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(part.c_str());
  return ok;
}
