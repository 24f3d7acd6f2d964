#include "platform/shared_memory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr mode_t kReadableByAll = 0644;
// Another process may create or replace the object between our steps; a few rounds
// settle it.
constexpr int kCreateAttempts = 3;

// Where the system keeps the objects (the C library's shm_open names them there).
constexpr const char* kObjectFolder = "/dev/shm";
// Names tried for a folder that is moved out of the way.
constexpr int kAsideAttempts = 16;

// An object we may keep: a plain object of ours that no one else can change, under this
// name alone (a second name could be another program's object linked here).
bool Trusted(int fd, size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  // A smaller object is grown; the bytes it holds stay.
  return static_cast<size_t>(st.st_size) >= size || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Whether an open's error says that something other than a plain object of ours stands
// at the name: another user's object, a link (never followed), a folder (which the C
// library reports as an invalid name), a socket.
bool NotOurObject(int error, const std::string& object) {
  if (error == EINVAL) {
    struct stat st;
    return ::lstat((kObjectFolder + object).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return error == EACCES || error == ELOOP || error == EISDIR || error == ENXIO;
}

// Takes whatever stands at the object's name away, without opening or following it:
// removed, or, for a folder with something in it, moved aside under a name of its own
// (what is in it stays its owner's, untouched). 0 or an errno value.
int ClearName(const std::string& object) {
  UniqueFd folder(::open(kObjectFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  const char* name = object.c_str() + 1;
  if (::unlinkat(folder.get(), name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  if (::unlinkat(folder.get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    const std::string aside =
        std::string(name) + ".in-the-way." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    if (::renameat2(folder.get(), name, folder.get(), aside.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

std::string SharedMemoryObjectName(std::string_view name) {
  std::string full = "/";
  if (const char* ns = std::getenv("CORVANE_EVENT_NAMESPACE"); ns && *ns) full += std::string(ns) + ".";
  full += name;
  for (size_t i = 1; i < full.size(); ++i)
    if (full[i] == '\\' || full[i] == '/') full[i] = '.';
  return full;
}

SharedMemory::~SharedMemory() {
  if (view_) ::munmap(view_, size_);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SharedMemory> SharedMemory::OpenOrCreate(std::string_view name, size_t size, int* error) {
  const std::string object = SharedMemoryObjectName(name);
  int err = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    const int openError = fd < 0 ? errno : 0;
    bool replace = fd < 0 && NotOurObject(openError, object);
    if (fd >= 0) {
      if (Trusted(fd, size)) return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, true));
      ::close(fd);
      replace = true;
    } else if (openError != ENOENT && !replace) {
      err = openError;
      break;
    }
    // Anything else at the name is not the client's block: the readers would trust
    // whatever its owner writes, and a link or folder there would stop the block.
    if (replace) {
      const int cleared = ClearName(object);
      if (cleared != 0) {
        err = cleared;
        break;
      }
    }
    fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, kReadableByAll);
    if (fd >= 0) {
      // The mode asked for passed through the umask; set it as meant.
      if (::fchmod(fd, kReadableByAll) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0)
        return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, true));
      err = errno;
      ::close(fd);
      ::shm_unlink(object.c_str());
      break;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (error) *error = err;
  return nullptr;
}

std::unique_ptr<SharedMemory> SharedMemory::OpenReadOnly(std::string_view name, size_t size, int* error) {
  const std::string object = SharedMemoryObjectName(name);
  int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  struct stat st;
  // A view past the object's end would fault on the first read.
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    if (error) *error = EINVAL;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, false));
}

uint8_t* SharedMemory::Map(int* error) {
  if (view_) return view_;
  void* p = ::mmap(nullptr, size_, PROT_READ | (writable_ ? PROT_WRITE : 0), MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    if (error) *error = errno;
    return nullptr;
  }
  view_ = static_cast<uint8_t*>(p);
  return view_;
}

int RemoveSharedMemory(std::string_view name) {
  return ::shm_unlink(SharedMemoryObjectName(name).c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
