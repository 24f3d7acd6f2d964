#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/thread.h"

namespace platform {
namespace {

// A wait that finds an event set comes after the Set that set it, but the order goes
// through the kernel (the write, then poll), where ThreadSanitizer cannot see it: it
// would take whatever the setting thread wrote before as racing with the waiter. In
// the checker's build each object tells it of that order itself, through a lock of its
// own: a Set (a semaphore's Release) holds it around its write, and a wait that finds
// the object set (takes a count) passes through it. Only that object's setters are
// ordered before its waiters, their write included; threads that meet on no common
// object stay unordered, so their races are seen. Other builds need nothing.
#if defined(__SANITIZE_THREAD__)
using SetOrderLock = std::mutex;
using SetOrderGuard = std::lock_guard<std::mutex>;
void AfterSeenSet(SetOrderLock& order) { SetOrderGuard pass(order); }
#define SET_ORDER_GUARD(order) SetOrderGuard setOrderGuard(order)
#define AFTER_SEEN_SET(order) AfterSeenSet(order)
#else
#define SET_ORDER_GUARD(order) (void)0
#define AFTER_SEEN_SET(order) (void)0
#endif

bool PollReadable(int fd, uint32_t timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs);
  for (;;) {
    int r = ::poll(&p, 1, timeout);
    if (r >= 0) return r > 0 && (p.revents & POLLIN);
    if (errno != EINTR) return false;
  }
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::Set() {
  if (fd_ < 0) return;
  // A set event only counts higher: it stays readable until a reset (or, auto-reset,
  // the waiter that wakes) reads the count back to zero.
  uint64_t one = 1;
  SET_ORDER_GUARD(setOrder_);
  (void)!::write(fd_, &one, sizeof one);
}

void Event::Reset() {
  uint64_t v;
  if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
}

bool Event::IsSet() const {
  if (fd_ < 0 || !PollReadable(fd_, 0)) return false;
  AFTER_SEEN_SET(setOrder_);
  return true;
}

bool Event::OnSignalled() {
  AFTER_SEEN_SET(setOrder_);
  if (manual_) return true;
  uint64_t v;
  // Auto-reset: the waiter that reads the count owns the signal.
  return ::read(fd_, &v, sizeof v) == sizeof v;
}

bool Event::Wait(uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny({&self, 1}, timeoutMs) == 0;
}

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : max_(maximum), count_(initial) {
  if (initial > maximum) return;  // as CreateSemaphore, which refuses such a count
  fd_ = ::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK);
}

Semaphore::~Semaphore() {
  if (fd_ >= 0) ::close(fd_);
}

bool Semaphore::Release(uint32_t count) {
  if (fd_ < 0 || count == 0 || count > max_) return false;
  uint32_t now = count_.load();
  do {
    if (now > max_ - count) return false;
  } while (!count_.compare_exchange_weak(now, now + count));
  uint64_t v = count;
  SET_ORDER_GUARD(setOrder_);
  if (::write(fd_, &v, sizeof v) == sizeof v) return true;
  count_.fetch_sub(count);
  return false;
}

uint32_t Semaphore::TryAcquire(uint32_t max) {
  uint64_t count = 0;
  if (fd_ < 0 || max == 0 || ::read(fd_, &count, sizeof count) != sizeof count) return 0;
  uint64_t taken = count < max ? count : max;
  if (count > taken) {
    uint64_t rest = count - taken;
    (void)!::write(fd_, &rest, sizeof rest);
  }
  count_.fetch_sub(static_cast<uint32_t>(taken));
  AFTER_SEEN_SET(setOrder_);
  return static_cast<uint32_t>(taken);
}

bool Semaphore::OnSignalled() { return TryAcquire(1) == 1; }

bool Semaphore::Wait(uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny({&self, 1}, timeoutMs) == 0;
}

WaitableTimer::WaitableTimer() { fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); }

WaitableTimer::~WaitableTimer() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitableTimer::SetTimer(uint32_t dueMs, uint32_t periodMs) {
  if (fd_ < 0) return false;
  itimerspec timerValue{};
  // A zero due time would disarm the timer; a due time of 0 means "at once".
  uint32_t due = dueMs == 0 ? 1 : dueMs;
  timerValue.it_value.tv_sec = due / 1000;
  timerValue.it_value.tv_nsec = static_cast<long>(due % 1000) * 1000000L;
  timerValue.it_interval.tv_sec = periodMs / 1000;
  timerValue.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  return ::timerfd_settime(fd_, 0, &timerValue, nullptr) == 0;
}

void WaitableTimer::Cancel() {
  itimerspec timerValue{};
  if (fd_ >= 0) ::timerfd_settime(fd_, 0, &timerValue, nullptr);
  uint64_t v;
  if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
}

bool WaitableTimer::OnSignalled() {
  uint64_t v;
  return ::read(fd_, &v, sizeof v) == sizeof v;
}

int WaitForAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
  if (objects.empty() || objects.size() > 64) return kWaitFailed;
  pollfd fds[64];
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i] || objects[i]->fd() < 0) return kWaitFailed;
    fds[i] = pollfd{objects[i]->fd(), POLLIN, 0};
  }
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeoutMs == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
  for (;;) {
    int timeout = -1;
    if (!infinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = ::poll(fds, objects.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        if (objects[i]->OnSignalled()) return static_cast<int>(i);
      } else if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // A failed descriptor counts as signalled so that its owner sees the error.
        if (objects[i]->OnFailed()) return static_cast<int>(i);
      }
    }
    // Another waiter consumed an auto-reset signal, or an object took its failure: wait on.
  }
}

int NextSignalled(std::span<Waitable* const> objects, int after) {
  const size_t from = after < 0 ? 0 : static_cast<size_t>(after) + 1;
  if (from >= objects.size()) return kWaitTimeout;
  const int found = WaitForAny(objects.subspan(from), 0);
  return found >= 0 && found != kWaitTimeout ? static_cast<int>(from) + found : kWaitTimeout;
}

bool SleepUnlessSignalled(uint32_t ms, Waitable* stop) {
  if (stop == nullptr) {
    if (ms > 0) SleepMs(ms);
    return false;
  }
  return WaitForAny({&stop, 1}, ms) == 0;
}

bool IsSignalledNow(const Waitable* object) {
  if (object == nullptr) return false;
  pollfd p{object->fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace platform
