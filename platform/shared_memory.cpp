#include "platform/shared_memory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr mode_t kReadableByAll = 0644;

// Where the system keeps the objects (the C library's shm_open names them there).
constexpr const char* kObjectFolder = "/dev/shm";
// Random names tried for a new object: each is taken only when free.
constexpr int kNewNameAttempts = 8;

// An object we may keep: a plain object of ours that no one else can change, under this
// name alone (a second name could be another program's object linked here).
bool Trusted(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

// Gives the object size bytes of its own (a smaller one is grown; the bytes it holds
// stay). A page of a view that the object has not been given yet is taken at its first
// write, and on a full /dev/shm (whose space every user shares) that write would end
// the process with SIGBUS: here the block fails instead.
bool Reserve(int fd, size_t size) { return ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0; }

// A name beside leaf that no one can guess, so no one takes it first.
bool RandomNameBeside(const std::string& leaf, std::string& name) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return false;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  name = leaf + "." + hex;
  return true;
}

// A new object of size bytes, all zero, readable by all and writable by its owner, put at
// leaf in one step: made under a random name of its own and renamed over whatever
// stood at leaf (another user's object, a link, a FIFO: root may replace them in the
// sticky folder), so a user who races for the name can never keep it. A folder at leaf
// is swapped with it instead and then removed when empty; what is in it stays its
// owner's, untouched, under the random name. Nothing at leaf is opened or followed.
// The descriptor, or invalid with the errno value in err.
UniqueFd MakeInPlace(const std::string& leaf, size_t size, int& err) {
  UniqueFd folder(::open(kObjectFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    err = errno;
    return {};
  }
  std::string fresh;
  UniqueFd fd;
  err = EEXIST;
  for (int attempt = 0; attempt < kNewNameAttempts && !fd.valid() && err == EEXIST; ++attempt) {
    if (!RandomNameBeside(leaf, fresh)) {
      err = errno;
      return {};
    }
    fd.reset(::openat(folder.get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kReadableByAll));
    if (!fd.valid()) err = errno;
  }
  if (!fd.valid()) return {};
  // The mode asked for passed through the umask; set it as meant.
  bool placed = ::fchmod(fd.get(), kReadableByAll) == 0 && Reserve(fd.get(), size) &&
                ::renameat(folder.get(), fresh.c_str(), folder.get(), leaf.c_str()) == 0;
  if (!placed && errno == EISDIR &&
      ::renameat2(folder.get(), fresh.c_str(), folder.get(), leaf.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(folder.get(), fresh.c_str(), AT_REMOVEDIR);
    return fd;
  }
  if (placed) return fd;
  err = errno;
  ::unlinkat(folder.get(), fresh.c_str(), 0);
  return {};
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
  UniqueFd fd(::shm_open(object.c_str(), O_RDWR, 0));
  int err = fd.valid() ? 0 : errno;
  if (fd.valid() && Trusted(fd.get())) {
    if (Reserve(fd.get(), size)) return std::unique_ptr<SharedMemory>(new SharedMemory(fd.release(), size, true));
    err = errno;
  } else if (fd.valid() || err == ENOENT || NotOurObject(err, object)) {
    // Anything else at the name is not the client's block: the readers would trust
    // whatever its owner writes, and a link or folder there would stop the block.
    fd = MakeInPlace(object.substr(1), size, err);
    if (fd.valid()) return std::unique_ptr<SharedMemory>(new SharedMemory(fd.release(), size, true));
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
