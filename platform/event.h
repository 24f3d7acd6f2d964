#pragma once
// Event objects, counting semaphores and timers over eventfd / timerfd, so that a
// thread can wait on several of them, and on sockets or devices, with one poll.
#include <atomic>
#include <cstdint>
#include <span>
#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = 258;   // WAIT_TIMEOUT
constexpr int kWaitFailed = -1;

// Anything that can be waited on: a readable file descriptor.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual int fd() const = 0;
  // Called once a wait reported this object signalled (auto-reset consumes it).
  virtual bool OnSignalled() { return true; }
  // Called once a wait found the descriptor failed (an error or a hang-up, with nothing
  // to read): true ends the wait with this object signalled, so that its owner sees the
  // failure; false when the object has dealt with it and the wait goes on.
  virtual bool OnFailed() { return true; }
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initiallySet);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  bool IsSet() const;
  // true when signalled within timeoutMs (kInfinite waits for ever).
  bool Wait(uint32_t timeoutMs = kInfinite);
  int fd() const override { return fd_; }
  bool OnSignalled() override;

 private:
  int fd_ = -1;
  bool manual_;
#if defined(__SANITIZE_THREAD__)
  // The checker's build only: the order from a Set to the waits that see it (event.cpp).
  mutable std::mutex setOrder_;
#endif
};

// A counting semaphore. Its count lives in an eventfd, readable while the count is
// above zero; a take reads the whole count and writes back what it leaves, so one
// thread takes many counts with two system calls. While a taker holds the count
// between the two, the eventfd reads zero and other takers wait for the write-back.
class Semaphore : public Waitable {
 public:
  Semaphore(uint32_t initial, uint32_t maximum);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Adds count; false, with nothing added, when the count would pass the maximum.
  bool Release(uint32_t count = 1);
  bool Wait(uint32_t timeoutMs = kInfinite);
  // Takes up to max counts without waiting; the number taken (0 when there is none).
  uint32_t TryAcquire(uint32_t max);
  int fd() const override { return fd_; }
  bool OnSignalled() override;  // takes one count; false when another waiter took it

 private:
  int fd_ = -1;
  uint32_t max_;
  // The count as released minus the counts taken. It is raised before the descriptor
  // and lowered after it, so it is never below the descriptor's count: a release it
  // allows never passes the maximum.
  std::atomic<uint32_t> count_;
#if defined(__SANITIZE_THREAD__)
  // The checker's build only: the order from a Release to the takes that see it.
  mutable std::mutex setOrder_;
#endif
};

// A waitable timer: due after dueMs, then every periodMs (0: once).
class WaitableTimer : public Waitable {
 public:
  WaitableTimer();
  ~WaitableTimer() override;
  WaitableTimer(const WaitableTimer&) = delete;
  WaitableTimer& operator=(const WaitableTimer&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool SetTimer(uint32_t dueMs, uint32_t periodMs);
  void Cancel();
  int fd() const override { return fd_; }
  bool OnSignalled() override;  // reads the expiry count

 private:
  int fd_ = -1;
};

// A plain descriptor to wait on for readability (socket, TUN device, ...).
class FdWaitable : public Waitable {
 public:
  explicit FdWaitable(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// WaitForMultipleObjects(waitAll = FALSE): index of the first signalled object (in
// array order), kWaitTimeout, or kWaitFailed.
int WaitForAny(std::span<Waitable* const> objects, uint32_t timeoutMs);

// The first object behind index `after` in the list that is signalled now (consumed as
// WaitForAny consumes it): its index in objects, or kWaitTimeout when none is. A loop
// that serves a list in order gives each signalled object its turn with this, before it
// waits on the whole list again, so a busy object never holds back those behind it.
int NextSignalled(std::span<Waitable* const> objects, int after);

// Sleeps ms, or less when stop (may be null) is signalled first: true when it was. A
// pause of 0 asks whether stop is signalled now.
bool SleepUnlessSignalled(uint32_t ms, Waitable* stop);

// Whether object (may be null: never) is signalled now, for a loop that looks at its stop
// between steps. Nothing waits and nothing is consumed: an auto-reset event stays set
// for the wait that serves it.
bool IsSignalledNow(const Waitable* object);

}  // namespace platform
