#pragma once
// A named, manual-reset event visible to every process of the machine (the
// single-instance marker and the request to end the client). Backed by an abstract
// Unix datagram socket of the same name: creating binds it (an existing binding means
// the event exists), setting sends one datagram, waiting polls it; once set it stays set.
#include <memory>
#include <string>
#include <string_view>

#include "platform/event.h"

namespace platform {

class NamedEvent : public Waitable {
 public:
  ~NamedEvent() override;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // CreateEvent: nullptr on failure; *alreadyExists tells that another holder exists
  // (the object is then returned open, as Windows does, but not owned).
  static std::unique_ptr<NamedEvent> Create(std::string_view name, bool* alreadyExists);
  // OpenEvent: nullptr when no process holds the event.
  static std::unique_ptr<NamedEvent> Open(std::string_view name);

  bool Set();
  bool IsSet() const;

  // Linux's form of the close and end-of-session requests: SIGTERM (a shutdown, kill),
  // SIGINT (Ctrl-C) and SIGHUP (the terminal or the login session ends) set this event
  // from now on instead of ending the process. Only the holder can take them; false
  // when it is not the holder or the handler could not be installed.
  bool RouteStopSignals() const;
  // The three signals get their default action back.
  static void UnrouteStopSignals();
  bool Wait(uint32_t timeoutMs = kInfinite);
  int fd() const override { return fd_; }
  bool OnSignalled() override { return true; }  // manual reset: never consumed

 private:
  NamedEvent(int fd, std::string name, bool owner);
  int fd_ = -1;
  std::string name_;
  bool owner_ = false;
};

}  // namespace platform
