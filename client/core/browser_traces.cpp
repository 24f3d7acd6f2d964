#include "client/core/browser_traces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "client/core/firefox_traces.h"
#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "platform/desktop_user.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/process_status.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

RunningBrowsers runningBrowsers;

namespace {

constexpr uint32_t kCloseBrowserString = 2004;
// Deeper folders stay: each level holds a descriptor while its entries go.
constexpr int kMaxTreeDepth = 128;

// The program names each browser runs under (its Windows name, then its Linux ones).
constexpr std::string_view kIeImages[] = {"iexplore.exe"};
constexpr std::string_view kFirefoxImages[] = {"firefox.exe", "firefox", "firefox-esr", "firefox-bin"};

template <size_t N>
bool IsOneOf(const std::string& image, const std::string_view (&names)[N]) {
  for (std::string_view name : names)
    if (platform::EqualsIgnoreCase(image, name)) return true;
  return false;
}

// Empties the folder open at fd; true when everything in it went.
bool DeleteEntries(int fd, int depth) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool all = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      all = ::unlinkat(fd, e->d_name, 0) == 0 && all;
      continue;
    }
    int child = depth < kMaxTreeDepth
                    ? ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
    if (child < 0 || !DeleteEntries(child, depth + 1) || ::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0)
      all = false;
  }
  ::closedir(dir);
  return all;
}

// Removes the files and the folder tree (either may be missing) with the desktop user's
// rights alone: they lie in that user's profile, where any folder on their paths may
// be a link of theirs. true when the work ran to its end within the limit.
bool RemoveAsDesktopUser(const std::vector<std::string>& files, const std::string& folder,
                         const CleaningLimit& limit) {
  if (files.empty() && folder.empty()) return true;
  const uint32_t left = limit.LeftMs();
  if (left == 0) return false;
  platform::UserWorkResult r = platform::DoAsDesktopUser(
      [&](platform::UserReply&) {
        for (const std::string& file : files) ::unlink(file.c_str());
        if (!folder.empty() && IsDirectoryPath(folder)) DeleteDirectoryTree(folder);
        return 0;
      },
      left, limit.hurry);
  return r.code == 0;
}

// Readable once the question's time is up or the hurry (may be null) is signalled: an
// epoll set of a timer and the hurry, which the box watches as one descriptor.
class QuestionLimit : public platform::Waitable {
 public:
  QuestionLimit(uint32_t limitMs, const platform::Waitable* hurry) : set_(::epoll_create1(EPOLL_CLOEXEC)) {
    ok_ = set_.valid() && timer_.valid() && timer_.SetTimer(limitMs, 0) && Add(timer_.fd()) &&
          (!hurry || Add(hurry->fd()));
  }
  bool valid() const { return ok_; }
  int fd() const override { return set_.get(); }

 private:
  bool Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
  }

  platform::UniqueFd set_;
  platform::WaitableTimer timer_;
  bool ok_ = false;
};

}  // namespace

uint32_t CleaningLimit::LeftMs() const {
  const uint64_t now = platform::TickCount64();
  if (now >= deadline || platform::IsSignalledNow(hurry)) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kCleaningLimitMs));
}

CleaningLimit CleaningLimitFromNow(const platform::Waitable* hurry) {
  return {platform::TickCount64() + kCleaningLimitMs, hurry};
}

int IsDirectoryPath(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int DeleteDirectoryTree(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DeleteEntries(fd, 1);
  return ::rmdir(folder.c_str()) == 0 ? 1 : 0;
}

void ScanRunningBrowsers() {
  runningBrowsers = {};
  const uid_t user = platform::FindDesktopUser().uid;
  std::vector<uint32_t> ids;
  platform::EnumProcesses(&ids);
  std::string image;
  for (uint32_t pid : ids) {
    uint32_t owner = 0;
    if (!platform::GetProcessUserId(pid, &owner) || owner != user) continue;
    if (!platform::GetProcessImageBaseName(pid, &image)) continue;
    if (IsOneOf(image, kIeImages)) runningBrowsers.ie = true;
    if (IsOneOf(image, kFirefoxImages)) runningBrowsers.firefox = true;
  }
}

int DeleteUrlCacheEntries(const char* text, const CleaningLimit& limit) {
  using platform::Hive;
  std::vector<std::string> keys, files;
  for (const std::string& entry : platform::RegSubkeys(Hive::CurrentUser, kUrlCacheKey)) {
    const std::string key = std::string(kUrlCacheKey) + "\\" + entry;
    std::string address = platform::RegGetString(Hive::CurrentUser, key, kUrlCacheAddressValue).value_or("");
    if (text && address.find(text) == std::string::npos) continue;
    keys.push_back(key);
    if (auto file = platform::RegGetString(Hive::CurrentUser, key, kUrlCacheFileValue); file && !file->empty())
      files.push_back(*file);
  }
  // The entries and their cached pages go together.
  if (!RemoveAsDesktopUser(files, {}, limit)) {
    LogError("DeleteUrlCacheEntries: the cached pages were not removed as the desktop user in time");
    return 1;
  }
  for (const std::string& key : keys) platform::RegDeleteKey(Hive::CurrentUser, key);
  return 1;
}

int CleanIeTraces(const CleaningLimit& limit) {
  using platform::Hive;
  const std::string text =
      std::string(platform::FieldText(ClientSettings.host)) + ":" + std::to_string(ClientSettings.port);
  DeleteUrlCacheEntries(text.c_str(), limit);
  platform::RegDeleteKey(Hive::CurrentUser, kTypedUrlsKey);
  platform::RegDeleteKey(Hive::CurrentUser, kUrlHistoryKey);
  platform::RegDeleteKey(Hive::CurrentUser, kIntelliFormsKey);
  // Only a folder named in full is removed, never the root.
  std::string cookies = platform::RegGetString(Hive::CurrentUser, kShellFoldersKey, kCookiesFolderValue).value_or("");
  while (cookies.size() > 1 && cookies.back() == '/') cookies.pop_back();
  if (cookies.size() > 1 && cookies.front() == '/' && !RemoveAsDesktopUser({}, cookies, limit))
    LogError("CleanIeTraces: the cookies folder was not removed as the desktop user in time");
  return 1;
}

int AskToCloseBrowser(const platform::Waitable* hurry, uint32_t limitMs) {
  // A stop request during the exit closes the question as cancelled, like the
  // cleaning's own waits; so does its time limit. Without a limit it is not shown.
  const QuestionLimit limit(limitMs, hurry);
  if (!limit.valid()) return 0;
  return ShowResMessageBox(kCloseBrowserString, MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL, &limit);
}

int CleanBrowserTraces(const platform::Waitable* hurry) {
  ScanRunningBrowsers();
  const bool ie = ClientSettings.IE != 0;
  const bool firefox = ClientSettings.Firfox != 0;
  // A box that cannot be shown cleans nothing either: a running browser holds the files
  // that would be changed under it.
  if (((ie && runningBrowsers.ie) || (firefox && runningBrowsers.firefox)) && AskToCloseBrowser(hurry) != IDOK)
    return 0;
  const CleaningLimit limit = CleaningLimitFromNow(hurry);
  if (ie) CleanIeTraces(limit);
  if (firefox) CleanFirefoxTraces(limit);
  return 1;
}
