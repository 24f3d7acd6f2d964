/*
 * Makes and checks per-run folders that other users cannot tamper with, and creates files in them
 * through a descriptor. IsFolderOthersCannotChange resolves a path, then reopens it one component
 * at a time from "/" without following links, checking each folder's owner and write bits.
 * RunFolder::Make builds on that check, creates a mkdtemp folder and holds it open, while Adopt
 * reopens an existing one. Both verify owner and mode 0700 through the open descriptor. File
 * creation and removal use that descriptor with *at calls, so renaming the path after the check
 * does not redirect them.
 */
#include "platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// The owner must be root or this effective user, and group or others may write only when the
// sticky bit is set: /tmp's mode 1777 passes and 0777 does not.
bool OthersCannotChange(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// fstat on the descriptor judges the folder actually opened, not whatever the name points to
// later.
bool CheckedAt(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && OthersCannotChange(st);
}

bool IsPlainFileName(std::string_view name) {
  // Rejects names that would leave the folder or name the folder itself, so *at calls stay inside
  // it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Everything inside the folder open at dir, never through a link.
void RemoveContents(int dir) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed over and
  // dir stays open.
  UniqueFd listing(::dup(dir));
  if (!listing.valid()) return;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return;
  // The duplicate is released only after fdopendir succeeded; on failure the UniqueFd still closes
  // it.
  listing.release();
  // Names are collected first so the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // unlinkat with flags 0 fails with EISDIR or EPERM for a folder, and any other error skips the
    // entry.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    // O_NOFOLLOW makes a link standing in for a folder fail to open, so the recursion never leaves
    // the tree.
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    RemoveContents(sub.get());
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// Makes the last folder of path (0700) when it is missing and the folder above it
// passes the check.
void MakeMissingParent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat st {};
  // Only a path that is truly missing is made; one that exists, or fails with another error, is
  // left alone.
  if (::lstat(trimmed.c_str(), &st) == 0 || errno != ENOENT) return;
  const size_t slash = trimmed.rfind('/');
  std::string above;
  // A path with no slash is skipped, while "/run/x" checks "/run" and makes x inside its resolved
  // form.
  if (slash == std::string::npos || !IsFolderOthersCannotChange(slash == 0 ? "/" : trimmed.substr(0, slash), &above))
    return;
  ::mkdir((above + trimmed.substr(slash + 1)).c_str(), 0700);
}

}  // namespace

bool IsFolderOthersCannotChange(const std::string& path, std::string* resolved) {
  char real[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), real) || real[0] != '/') return false;
  // The walk starts at the real root, so every folder on the way is checked, the root included.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || !CheckedAt(dir.get())) return false;
  const std::string_view text(real);
  // at starts at 1 to skip the leading slash, so "/var/tmp" yields "var" then "tmp".
  for (size_t at = 1; at < text.size();) {
    const size_t end = std::min(text.find('/', at), text.size());
    const std::string part(text.substr(at, end - at));
    at = end + 1;
    if (part.empty()) continue;
    // Opened one by one without following links: each is judged as it really is.
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || !CheckedAt(next.get())) return false;
    // The previous folder's descriptor is closed as it is replaced.
    dir = std::move(next);
  }
  if (resolved) *resolved = WithSlash(real);
  return true;
}

std::unique_ptr<RunFolder> RunFolder::Make(const std::string& parent, std::string_view prefix) {
  // The prefix plus the mkdtemp template must form a plain name, so a prefix containing '/' is
  // refused.
  if (!IsPlainFileName(std::string(prefix) + "XXXXXX")) {
    errno = EINVAL;
    return nullptr;
  }
  // The parent is made before the check, so a freshly made parent is checked like any other.
  MakeMissingParent(parent);
  std::string checked;
  if (!IsFolderOthersCannotChange(parent, &checked)) {
    errno = EPERM;
    return nullptr;
  }
  // The name is built from the checked form, so mkdtemp works in the place that was judged.
  std::string name = checked + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(name.data())) return nullptr;
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // A folder with another owner or mode than 0700 is refused.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    if (fd.valid()) ::rmdir(name.c_str());
    errno = EPERM;
    return nullptr;
  }
  return std::unique_ptr<RunFolder>(new RunFolder(WithSlash(name), std::move(fd)));
}

std::unique_ptr<RunFolder> RunFolder::Adopt(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  std::string above;
  // slash == 0 refuses folders directly under "/", as does a relative name without a slash.
  if (slash == std::string::npos || slash == 0 || !IsFolderOthersCannotChange(trimmed.substr(0, slash), &above))
    return nullptr;
  const std::string name = trimmed.substr(slash + 1);
  UniqueFd parent(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The folder is opened relative to the checked parent without following links, so it cannot
  // itself be a link.
  UniqueFd fd(parent.valid() ? ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
    return nullptr;
  std::unique_ptr<RunFolder> folder(new RunFolder(WithSlash(above + name), std::move(fd)));
  // Adopted folders are marked kept, so this object never removes them.
  folder->Keep();
  return folder;
}

RunFolder::~RunFolder() {
  // A kept folder, or one whose descriptor is not valid, is left as it is.
  if (keep_ || !fd_.valid()) return;
  // The contents are removed through the descriptor, which is then closed before the empty folder
  // is removed by path.
  RemoveContents(fd_.get());
  fd_.reset();
  ::rmdir(path_.c_str());
}

UniqueFd RunFolder::CreateFile(std::string_view name, mode_t mode) const {
  if (!IsPlainFileName(name)) {
    errno = EINVAL;
    return UniqueFd();
  }
  const std::string file(name);
  // O_EXCL with O_NOFOLLOW fails on any existing entry, a link included, instead of opening it.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(::openat(fd_.get(), file.c_str(), flags, mode));
  // An existing entry is unlinked once and creation is retried, so if another entry appears in
  // between, the second open fails.
  if (!fd.valid() && errno == EEXIST && ::unlinkat(fd_.get(), file.c_str(), 0) == 0) {
    fd.reset(::openat(fd_.get(), file.c_str(), flags, mode));
  }
  return fd;
}

UniqueFd ReadOnlyDescriptor(int fd) {
  // The kernel's own link to the open file: the same file, whatever its name now is.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opening through /proc gives a new open file description that is read-only.
  return UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

}  // namespace platform
