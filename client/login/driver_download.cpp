#include "client/login/driver_download.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "common/http/internet_http_client.h"
#include "platform/desktop_user.h"
#include "platform/paths.h"
#include "platform/run_folder.h"
#include "platform/text.h"
#include "platform/thread.h"

uint32_t driverDownloadMs = kDriverDownloadMs;

namespace {

constexpr uint32_t kHttpOk = 200;
// The file is the user's, saved where they chose: readable by others like any save.
constexpr mode_t kSavedFileMode = 0644;
// The client's own folder of a download, in the temporary folder (run_folder.h).
constexpr const char* kDriverFolderPrefix = "driver-";
constexpr const char* kDownloadFileName = "driver";
// Beside the chosen file, made unique by mkostemp.
constexpr const char* kPartSuffix = ".part-XXXXXX";

// The downloaded file's bytes, mapped read-only: a process forked from this one sees
// them without a descriptor of the client's, and nobody but root can change them.
class MappedFile {
 public:
  explicit MappedFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return;
    size_ = static_cast<size_t>(st.st_size);
    ok_ = true;
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      ok_ = false;
      return;
    }
    at_ = at;
  }
  ~MappedFile() {
    if (at_) ::munmap(at_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  std::string_view bytes() const { return at_ ? std::string_view(static_cast<const char*>(at_), size_) : ""; }

 private:
  void* at_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

// As the desktop user: the bytes into a new file beside path that then replaces it. 0
// once saved, 1 when the user's process could not write it, -1 when that process did
// not end in time or before the stop.
int SaveAsDesktopUser(const std::string& path, std::string_view bytes, const platform::Event* stop) {
  std::string part = path + kPartSuffix;
  platform::UserWorkResult r = platform::DoAsDesktopUser(
      [&](platform::UserReply&) { return platform::ReplaceFile(part, path, bytes, kSavedFileMode) ? 0 : 1; },
      kDriverSaveMs, stop);
  return r.code;
}

// Why a download failed, in its own line after the design's.
void LogDownloadFailure(const InternetHttpClient& client, uint64_t tookMs) {
  if (client.m_dwLastError == kHttpErrorReplyTooLarge)
    LogError("DownloadDriverThreadProc: the driver passes %u bytes: cut, nothing kept", kDriverMaxBytes);
  else if (client.m_dwLastError == kInternetErrorTimeout && tookMs >= driverDownloadMs)
    LogError("DownloadDriverThreadProc: the driver took over %u ms: cut, nothing kept", driverDownloadMs);
  else
    LogError("DownloadDriverThreadProc: the request failed with %d", static_cast<int>(client.m_dwLastError));
}

// GET of the driver URL into file; true when the whole body of a 200 reply arrived.
bool Download(int file, const platform::Event* stop) {
  InternetHttpClient client;
  client.m_bKeepConnection = 1;
  client.m_pStopEvent = stop;
  client.m_dwMaxBodyBytes = kDriverMaxBytes;
  client.m_dwTotalTimeout = driverDownloadMs;
  client.m_strVerb = "GET";
  uint32_t size = 0;
  uint32_t status = 0;
  bool ok = false;
  const uint64_t begun = platform::TickCount64();
  if (!client.SetUrl(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.usbKeyDriverUrl)))) {
    LogInfo("DownloadDriverThreadProc: HttpDownload USBKeyDriver failed!");
  } else if (client.SendRequest(&file, &size, nullptr, 0, nullptr, 0, &InternetHttpClient::OnDataToDescriptor) != 1) {
    LogInfo("DownloadDriverThreadProc: HttpDownload USBKeyDriver failed!");
    LogDownloadFailure(client, platform::TickCount64() - begun);
  } else if (!client.QueryStatusCode(&status)) {
    LogInfo("DownloadDriverThreadProc: Query http status failed!");
  } else if (status != kHttpOk) {
    LogInfo("DownloadDriverThreadProc: Http status is %d", static_cast<int>(status));
  } else {
    ok = true;
  }
  client.Close();
  return ok;
}

}  // namespace

int DriverFileExists(const std::string& path, const platform::Event* stop) {
  platform::UserWorkResult r = platform::DoAsDesktopUser(
      [&](platform::UserReply&) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? 1 : 0;
      },
      kDriverLookMs, stop);
  return r.code < 0 ? -1 : r.code;
}

bool SaveDriverFile(int body, const std::string& path, const platform::Event* stop) {
  const MappedFile bytes(body);
  if (!bytes.ok()) {
    LogError("DownloadDriverThreadProc: the downloaded driver cannot be read: %d", errno);
    return false;
  }
  const int saved = SaveAsDesktopUser(path, bytes.bytes(), stop);
  if (saved < 0) LogError("DownloadDriverThreadProc: the driver was not saved as the desktop user in time");
  if (saved > 0) LogError("DownloadDriverThreadProc: the driver cannot be written where the desktop user chose");
  return saved == 0;
}

bool DownloadUsbKeyDriver(const std::string& path, const platform::Event* stop) {
  LogInfo("DownloadDriverThreadProc: Start download usb key driver");
  // The body goes into a file of the client's own that no other user can reach: a file
  // the user holds (on a file system of theirs that never answers) could hold the
  // client's thread in the kernel for good.
  auto folder = platform::RunFolder::Make(platform::TempFolder(), kDriverFolderPrefix);
  platform::UniqueFd file = folder ? folder->CreateFile(kDownloadFileName, 0600) : platform::UniqueFd();
  if (!file.valid()) {
    LogError("DownloadDriverThreadProc: no private file in the temporary folder %s: %d",
             platform::TempFolder().c_str(), errno);
    return false;
  }
  if (!Download(file.get(), stop) || !SaveDriverFile(file.get(), path, stop)) return false;
  LogInfo("DownloadDriverThreadProc: Download usb key driver success");
  return true;
}
