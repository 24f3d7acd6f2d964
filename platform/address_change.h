#pragma once
// Address-change notification (NotifyAddrChange): once requested, the object signals
// when an address is added to or removed from any interface; a new request is needed
// after each signal. Backed by an rtnetlink socket subscribed to the address groups.
#include "platform/event.h"

namespace platform {

class AddressChangeNotifier : public Waitable {
 public:
  AddressChangeNotifier();
  ~AddressChangeNotifier() override;
  AddressChangeNotifier(const AddressChangeNotifier&) = delete;
  AddressChangeNotifier& operator=(const AddressChangeNotifier&) = delete;

  // Arms the notification (dropping changes seen before); false with LastError() set.
  bool Request();
  // Disarms it (CancelIPChangeNotify).
  void Cancel();
  int LastError() const { return lastError_; }
  int fd() const override;
  bool OnSignalled() override;

 private:
  int netlinkFd_ = -1;
  int idleFd_ = -1;  // never readable: waited on while not armed
  bool armed_ = false;
  int lastError_ = 0;
};

}  // namespace platform
