#pragma once
// Named file mappings over POSIX shared memory. A mapping's name (for example
// "Global\service_client_sharedMemory") becomes the object "/<name>" with every '\' and
// '/' turned into '.', under /dev/shm; CORVANE_EVENT_NAMESPACE, when set, goes in front
// as it does for named events, so test runs never meet a client the user runs.
//
// Not open to everyone: the object is readable by every
// local user but writable only by its owner: the local service that reads it trusts
// what it says.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The POSIX shared-memory object name ("/...") of a mapping name.
std::string SharedMemoryObjectName(std::string_view name);

class SharedMemory {
 public:
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // OpenFileMapping, then CreateFileMapping when there is none: a mapping of at least
  // size bytes, read-write. An existing object is taken as it is only when it is a
  // plain object that this user owns, that no one else may write and that has no other
  // name; anything else at the name (another user's object, a link, a folder, a FIFO)
  // is replaced by a new one, never opened through a link, cut or written. A new object
  // is zero-filled and made under a random name that is then renamed over the name, so
  // no one who races for the name can keep it from being made. nullptr on failure,
  // with an errno value in *error.
  static std::unique_ptr<SharedMemory> OpenOrCreate(std::string_view name, size_t size, int* error);
  // Opens an existing mapping for reading only (the readers' side). nullptr with
  // *error = ENOENT when there is none.
  static std::unique_ptr<SharedMemory> OpenReadOnly(std::string_view name, size_t size, int* error);

  // MapViewOfFile of the whole mapping: nullptr on failure, with *error.
  uint8_t* Map(int* error);
  // The view (empty before Map or after a failed one).
  std::span<uint8_t> view() const { return {view_, view_ ? size_ : 0}; }

 private:
  SharedMemory(int fd, size_t size, bool writable) : fd_(fd), size_(size), writable_(writable) {}
  int fd_ = -1;
  size_t size_ = 0;
  bool writable_ = false;
  uint8_t* view_ = nullptr;
};

// Removes the object of a mapping name (tests and tools; 0 or an errno value).
int RemoveSharedMemory(std::string_view name);

}  // namespace platform
