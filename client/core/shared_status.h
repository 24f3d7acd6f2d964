#pragma once
// The shared status block: a 128-byte named mapping that a local service reads, which
// the client rewrites every second with the time and the name of its connection state
// and marks "Stopped" when it ends.
//
// Layout (little-endian): bytes 0-7 the signed time of the last write in seconds since
// 1970-01-01 UTC; bytes 8-39 the state name, ASCII with its zero byte; bytes 40-127 are
// never written (zero in a block the client created).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/event.h"

constexpr const char* kSharedMemoryName = "Global\\service_client_sharedMemory";
constexpr size_t kSharedStatusSize = 128;
constexpr size_t kSharedStatusTimeOffset = 0;
constexpr size_t kSharedStatusNameOffset = 8;
constexpr size_t kSharedStatusNameSize = 32;
constexpr uint32_t kSharedStatusPeriodMs = 1000;
constexpr const char* kSharedStatusStopped = "Stopped";

// The current connection state (its number).
using ConnectionStateReader = int32_t (*)();

// The block's name of a connection state ("Connecting" for 2); nullptr above 8.
const char* SharedStatusName(int32_t state);

// Writes the time and a name into a block of kSharedStatusSize bytes.
void WriteSharedStatus(std::span<uint8_t> block, int64_t time, const char* name);

class SharedMemoryManager {
 public:
  SharedMemoryManager(ConnectionStateReader readState, std::shared_ptr<platform::Event> stop)
      : readState_(readState), stop_(std::move(stop)) {}
  // Runs until stop is set, then writes "Stopped"; 0 when it has ended, also after a
  // failure (logged), which costs only the block.
  int start();

 private:
  ConnectionStateReader readState_;
  std::shared_ptr<platform::Event> stop_;
};

// Starts the block's thread: true when it runs.
bool StartSharedStatus(ConnectionStateReader readState);
// Stops it and awaits it up to 10 s; it writes "Stopped" before it ends.
void StopSharedStatus();
