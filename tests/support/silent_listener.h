#pragma once
// A loopback listener that answers no more connections: its backlog of one is taken by
// a connection of its own that is never accepted, so the kernel drops further SYNs and
// a connect to it waits as to a gateway whose SYNs are lost on the way.
#include <cstdint>

namespace testsupport {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
