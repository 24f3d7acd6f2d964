#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

constexpr mode_t kReadableByAll = 0644;
// Another process may create or replace the object between our steps; a few rounds
// settle it.
constexpr int kCreateAttempts = 3;

// An object we may keep: a plain object of ours that no one else can change.
bool Trusted(int fd, size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  // A smaller object is grown; the bytes it holds stay.
  return static_cast<size_t>(st.st_size) >= size || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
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
    bool replace = fd < 0 && errno == EACCES;
    if (fd >= 0) {
      if (Trusted(fd, size)) return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, true));
      ::close(fd);
      replace = true;
    } else if (errno != ENOENT && errno != EACCES) {
      err = errno;
      break;
    }
    // Someone else's object (or one others may write) is not the client's block: the
    // readers would trust whatever its owner writes.
    if (replace && ::shm_unlink(object.c_str()) != 0 && errno != ENOENT) {
      err = errno;
      break;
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
