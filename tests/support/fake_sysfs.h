#pragma once
// A sysfs tree with devices, drivers and class nodes for the device-class control, and
// a kernel stand-in that carries out what was written to the drivers' bind, unbind and
// drivers_probe files.
#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& root);

  // A device bound to bus/<bus>/drivers/<driver>, with a class node class/<cls>/<node>
  // (or, for bus entries, a link bus/<bus>/devices/<node>).
  void Device(const std::string& name, const std::string& bus, const std::string& driver,
              const std::string& cls, const std::string& node);
  // A USB device; interfaceClass 8 is mass storage.
  void Usb(const std::string& name, uint8_t interfaceClass, const std::string& authorized = "1");
  // What the kernel does with the requests written since the last call: an unbound
  // device loses its driver and its class node, a bound one gets both back.
  void Settle();

  bool Disabled(const std::string& name) const;
  void Unplug(const std::string& name);
  std::string DriverOf(const std::string& name) const { return drivers_.at(name); }
  std::string DeviceFolder(const std::string& name) const { return root_ + "/devices/" + name; }

 private:
  std::string root_;
  std::map<std::string, std::string> drivers_;
  std::map<std::string, std::string> nodes_;
};

}  // namespace testsupport
