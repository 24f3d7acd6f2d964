#pragma once
// A named, manual-reset event visible to every process of the machine (the
// single-instance marker and the request to end the client). Backed by a Unix datagram
// socket named after the event in the event folder (EventFolder()), which only root may
// write: creating binds it (a socket that someone holds means the event exists),
// setting sends one datagram, waiting polls it; once set it stays set. Anyone may set
// an event (its socket is open to all, as the exit event's descriptor is), but only an
// event held by root or by the caller's own user is opened at all: another user's
// socket at an event's name is no event of the client's.
#include <sys/types.h>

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

  // CreateEvent: nullptr on failure (also when the event folder is not one that only
  // root, or this user, may write); *alreadyExists tells that another holder exists
  // (the object is then returned open, as Windows does, but not owned). A socket that
  // no one holds any more (its holder was killed) is replaced.
  static std::unique_ptr<NamedEvent> Create(std::string_view name, bool* alreadyExists);
  // OpenEvent: nullptr when no process holds the event, or when what holds its name
  // belongs to a user other than root and this one.
  static std::unique_ptr<NamedEvent> Open(std::string_view name);

  bool Set();
  bool IsSet() const;
  // ResetEvent, for the holder: takes every set that came so far, so the event is no
  // longer set until the next one. false when this is not the holder.
  bool Reset();

  // Linux's form of the close and end-of-session requests: SIGTERM (a shutdown, kill),
  // SIGINT (Ctrl-C) and SIGHUP (the terminal or the login session ends) set this event
  // from now on instead of ending the process; each first sets `first` (may be null;
  // an event held here too), as a "close" sets two events in that order. Only the
  // holder can take them; false when it is not the holder of both or the handler could
  // not be installed.
  bool RouteStopSignals(const NamedEvent* first = nullptr) const;
  // The three signals get their default action back.
  static void UnrouteStopSignals();
  bool Wait(uint32_t timeoutMs = kInfinite);
  int fd() const override { return fd_; }
  bool OnSignalled() override { return true; }  // manual reset: never consumed

 private:
  NamedEvent(int fd, std::string leaf, bool owner);
  int fd_ = -1;
  std::string leaf_;  // the socket file's name in the event folder
  bool owner_ = false;
  // The holder's: the event folder, opened once (the socket is named through it), and
  // the socket file it bound, removed with the event while it is still that file.
  int folderFd_ = -1;
  ino_t socketInode_ = 0;
};

}  // namespace platform
