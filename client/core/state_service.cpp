#include "client/core/state_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "client/core/log.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint32_t kStopTimeoutMs = 10000;
// A failed accept (no descriptors left, no memory) is tried again after this pause.
constexpr uint32_t kAcceptRetryMs = 100;
constexpr int kWorkerEvents = 64;
constexpr std::string_view kStateWord = "state";

// One accepted connection. While an answer is only partly sent the connection waits
// for room to send it and reads nothing more, so a peer that never reads holds one
// short answer, not a growing queue, and never blocks the worker.
struct Connection {
  platform::UniqueFd socket;
  sockaddr_in peer{};
  std::array<char, kStateReceiveSize> buffer{};
  std::array<char, 32> answer{};
  size_t answerLength = 0;
  size_t answerSent = 0;
  uint64_t lastActivity = 0;  // the service's activity count at its last read or send
};

// Everything the two threads share; they hold it until they end, so an exit that
// stops waiting for them frees nothing they still use.
struct Service {
  StateNameReader currentStateName = nullptr;
  std::atomic<bool> stopRequested{false};
  platform::Event stop{true, false};
  platform::UniqueFd epoll;
  // Guards the listening socket and the connection table.
  std::mutex lock;
  platform::UniqueFd listener;
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  // Counts accepts, reads and sends, to tell which connection has been quiet longest.
  uint64_t activity = 0;
};

// The running service and its threads, owned by the thread that starts and stops it
// (a thread object never lives inside what its own thread may be the last to hold).
struct RunningService {
  std::shared_ptr<Service> service = std::make_shared<Service>();
  platform::Thread acceptThread;
  platform::Thread worker;
};

std::mutex serviceLock;
std::unique_ptr<RunningService> running;

void Forget(Service& s, int fd) {
  ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  s.connections.erase(fd);
}

bool Watch(Service& s, int fd, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(s.epoll.get(), op, fd, &ev) == 0;
}

// Sends what is left of the answer: true while the connection lives.
bool SendAnswer(Service& s, Connection& c) {
  while (c.answerSent < c.answerLength) {
    ssize_t n = ::send(c.socket.get(), c.answer.data() + c.answerSent, c.answerLength - c.answerSent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.answerSent += static_cast<size_t>(n);
      c.lastActivity = ++s.activity;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Watch(s, c.socket.get(), EPOLLOUT, EPOLL_CTL_MOD);
    return false;
  }
  c.answerLength = c.answerSent = 0;
  return Watch(s, c.socket.get(), EPOLLIN, EPOLL_CTL_MOD);
}

// One received chunk: the text up to its first zero byte, or all of it.
void Answer(Service& s, Connection& c, size_t n) {
  std::string_view text(c.buffer.data(), n);
  text = text.substr(0, text.find('\0'));
  if (text.find(kStateWord) == std::string_view::npos) return;
  const char* name = s.currentStateName ? s.currentStateName() : "";
  const size_t length = name ? std::strlen(name) : 0;
  if (length == 0 || length >= c.answer.size()) return;
  std::memcpy(c.answer.data(), name, length + 1);
  c.answerLength = length + 1;
  c.answerSent = 0;
}

// Serves one readiness report of a connection: false when it is to be closed.
bool Serve(Service& s, Connection& c) {
  if (c.answerLength > 0) return SendAnswer(s, c);
  ssize_t n = ::recv(c.socket.get(), c.buffer.data(), c.buffer.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // the peer closed
  c.lastActivity = ++s.activity;
  Answer(s, c, static_cast<size_t>(n));
  return c.answerLength == 0 || SendAnswer(s, c);
}

void StateServerWorkerProc(std::shared_ptr<Service> s) {
  epoll_event events[kWorkerEvents];
  for (;;) {
    int n = ::epoll_wait(s->epoll.get(), events, kWorkerEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || s->stopRequested.load()) break;
    std::lock_guard g(s->lock);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == s->stop.fd()) continue;
      // A connection closed earlier in this round (or replaced by a newer one on the
      // same descriptor) is looked up afresh; a stale report then reads nothing.
      auto it = s->connections.find(fd);
      if (it != s->connections.end() && !Serve(*s, *it->second)) Forget(*s, fd);
    }
  }
  std::lock_guard g(s->lock);
  for (auto& [fd, c] : s->connections) ::epoll_ctl(s->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  s->connections.clear();
}

// At the limit the connection that has been quiet the longest makes room.
void MakeRoom(Service& s) {
  if (s.connections.size() < kStateMaxConnections) return;
  auto quietest = std::min_element(s.connections.begin(), s.connections.end(), [](const auto& a, const auto& b) {
    return a.second->lastActivity < b.second->lastActivity;
  });
  Forget(s, quietest->first);
}

void AcceptConnections(Service& s, int listener) {
  while (!s.stopRequested.load()) {
    auto c = std::make_unique<Connection>();
    socklen_t length = sizeof c->peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&c->peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory, or the socket was shut at exit: pause, look again.
      s.stop.Wait(kAcceptRetryMs);
      continue;
    }
    c->socket.reset(fd);
    std::lock_guard g(s.lock);
    if (s.stopRequested.load()) break;
    MakeRoom(s);
    c->lastActivity = ++s.activity;
    if (!Watch(s, fd, EPOLLIN, EPOLL_CTL_ADD)) continue;  // c closes the socket
    s.connections.emplace(fd, std::move(c));
  }
}

int RunStateServer(const std::shared_ptr<Service>& s) {
  int listener = -1;
  uint32_t port = kStateFirstPort;
  for (; port < kStatePortLimit; port += kStatePortStep)
    if ((listener = CreateListenSocket(static_cast<uint16_t>(port))) >= 0) break;
  if (listener < 0) {
    LogError("create socket err!");
    return -1;
  }
  // Any local user may listen on one of the three ports before the client does and
  // answer there in its place: the log tells which port is the client's.
  LogInfo("State server port is %u", port);
  {
    std::lock_guard g(s->lock);
    s->listener.reset(listener);
    // An exit that came first found no socket to shut: it is not waited on.
    if (s->stopRequested.load()) return -1;
  }
  AcceptConnections(*s, listener);
  return -1;
}

void StateServerThreadProc(std::shared_ptr<Service> s) {
  RunStateServer(s);
  // The worker ends with the accept side: a service without a port serves no one.
  s->stopRequested.store(true);
  s->stop.Set();
  std::lock_guard g(s->lock);
  s->listener.reset();
}

}  // namespace

int CreateListenSocket(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  // Connections of an earlier run that wait out their close (TIME_WAIT) must not keep a
  // restarted client off its port; two listeners on one port stay impossible.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(fd.get(), kStateListenBacklog) != 0) return -1;
  return fd.release();
}

bool StartStateService(StateNameReader currentStateName) {
  std::lock_guard g(serviceLock);
  if (running) return false;
  auto r = std::make_unique<RunningService>();
  std::shared_ptr<Service> s = r->service;
  s->currentStateName = currentStateName;
  s->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!s->epoll.valid() || !s->stop.valid() || !Watch(*s, s->stop.fd(), EPOLLIN, EPOLL_CTL_ADD)) {
    LogError("CreateIoCompletionPort err!");
    return false;
  }
  if (!r->worker.Start([s] { StateServerWorkerProc(s); })) return false;
  if (!r->acceptThread.Start([s] { StateServerThreadProc(s); })) {
    s->stopRequested.store(true);
    s->stop.Set();
    r->worker.Join(kStopTimeoutMs);
    return false;
  }
  running = std::move(r);
  return true;
}

void StopStateService() {
  std::unique_ptr<RunningService> r;
  {
    std::lock_guard g(serviceLock);
    r = std::move(running);
  }
  if (!r) return;
  Service* s = r->service.get();
  s->stopRequested.store(true);
  s->stop.Set();
  {
    // Shutting the socket wakes the accept; the accept thread closes it.
    std::lock_guard g(s->lock);
    if (s->listener.valid()) ::shutdown(s->listener.get(), SHUT_RDWR);
  }
  // Threads that do not end in time are let go; they keep the service alive.
  const uint64_t start = platform::TickCount64();
  if (!r->acceptThread.Join(kStopTimeoutMs)) return;
  const uint64_t spent = platform::TickCount64() - start;
  r->worker.Join(spent >= kStopTimeoutMs ? 0 : static_cast<uint32_t>(kStopTimeoutMs - spent));
}
