#pragma once
// The virtual adapter driver: a Linux TUN interface (IFF_TUN | IFF_NO_PI) stands in
// for each "tap0901" adapter. The adapter's network-class registry entry names it; the
// interface name derives from the adapter's instance GUID. The device path
// "\\.\Global\{GUID}.tap" opens the interface, the three driver control codes act on
// it, and each read or write carries one whole IP packet. Reads complete in the
// background like overlapped I/O: the caller's event is set when the packet is in the
// caller's buffer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/registry_keys.h"

namespace platform {

// Registry places of the virtual adapters (under HKEY_LOCAL_MACHINE).
constexpr const char* kTapHardwareId = "tap0901";

// Driver control codes.
constexpr uint32_t kTapIoctlSetMediaStatus = 0x220018;
constexpr uint32_t kTapIoctlDhcpMasq = 0x22001C;
constexpr uint32_t kTapIoctlConfigTun = 0x220028;

// Error numbers of the device calls (the system's own numbers).
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorNotSupported = 50;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorSemTimeout = 121;
constexpr int kErrorOperationAborted = 995;
constexpr int kErrorIoIncomplete = 996;
constexpr int kErrorIoPending = 997;
constexpr int kErrorNoSuchDevice = 433;

// The kernel interface that plays the adapter of this instance GUID ("{...}" form):
// "tap" and the GUID's first eight hex digits, lower case.
std::string TapInterfaceName(std::string_view guid);
// The GUID in "\\.\Global\{GUID}.tap", or empty when the path is not of that form.
std::string TapGuidFromDevicePath(std::string_view path);
// The GUID named by the adapter name "\DEVICE\TCPIP_{GUID}", or empty.
std::string TapGuidFromAdapterName(std::string_view adapterName);
// The interface name of a kernel interface index (empty when it does not exist).
std::string InterfaceNameOfIndex(uint32_t ifIndex);
// The GUID of the installed adapter whose interface has this index, or empty.
std::string TapGuidOfInterface(uint32_t ifIndex);

// An overlapped record. Zero it before each operation (Event may stay null); the
// status stays kErrorIoPending until the operation has completed.
struct Overlapped {
  Event* hEvent = nullptr;
  int status = 0;
  uint32_t bytes = 0;
};

// The event of reads that their waiting thread completes itself. While a read is
// pending with it, the event follows the device: it is signalled when a packet waits
// (or the device failed), and the packet is read when the waiter collects the result
// (GetOverlappedResult), on the waiter's own thread: no helper thread stands between
// device and waiter. A pending read that ends otherwise (cancelled) sets it as an Event.
class DeviceReadEvent : public Event {
 public:
  DeviceReadEvent() : Event(true, false) {}
  int fd() const override {
    int device = device_.load(std::memory_order_relaxed);
    return device >= 0 ? device : Event::fd();
  }

 private:
  friend class TunDevice;
  std::atomic<int> device_{-1};
};

// One open handle on a virtual adapter. At most one handle per adapter: a second open
// is refused with kErrorSharingViolation, as the driver's exclusive device is.
class TunDevice {
 public:
  // Opens "\\.\Global\{GUID}.tap". The adapter must have been installed (its interface
  // exists); 0 with the device, else the error number and null.
  static std::unique_ptr<TunDevice> Open(std::string_view devicePath, int* error);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // A driver control: buffer holds inSize bytes of input and receives the output.
  // 0 or an error number.
  int DeviceIoControl(uint32_t code, std::span<uint8_t> buffer, uint32_t inSize,
                      uint32_t* returned);
  // Starts a read of one packet into buffer: 0 completed at once, kErrorIoPending
  // (it completes later: the record's status, bytes and event), or an error number.
  // One read may be pending at a time. With a DeviceReadEvent as the record's event,
  // the pending read completes when its result is collected (see there).
  int ReadFile(void* buffer, uint32_t size, Overlapped* ov);
  // A reader that drains the device after a completed read takes the packets behind it
  // in one call, without records or events: up to buffers.size() packets that wait now,
  // each into its buffer of size bytes, lengths into lengths. The number read; *error
  // is 0, or the device's error number when a read failed (the reads stop there).
  // Nothing is read while a read is pending: it comes first.
  uint32_t ReadMany(std::span<uint8_t* const> buffers, uint32_t size, uint32_t* lengths, int* error);
  // Writes packets one write each, without records: the number written, and for each
  // packet whether it was (written may be null). A packet that fails does not stop the
  // others; *error is the last failure's error number, or 0.
  uint32_t WriteMany(std::span<const std::span<const uint8_t>> packets, bool* written, int* error);
  // Writes one packet: 0 completed, or an error number.
  int WriteFile(const void* buffer, uint32_t size, Overlapped* ov);
  // The record's result: 0 with *bytes, kErrorIoIncomplete when not done and not
  // waiting, or the operation's error. With wait, waits for this record only.
  int GetOverlappedResult(Overlapped* ov, uint32_t* bytes, bool wait);
  // Ends the pending read with kErrorOperationAborted.
  void CancelIo();

  const std::string& interfaceName() const { return ifName_; }
  uint32_t interfaceIndex() const { return ifIndex_; }
  int fd() const { return fd_; }

 private:
  TunDevice() = default;
  void IoLoop();
  // lock held; signal: set the record's event (not for a read its waiter completed).
  void Complete(Overlapped* ov, int status, uint32_t bytes, bool signal = true);
  // The followed pending read, tried once now: true when it completed. lock held.
  bool TryFollowedRead();
  int ApplyMasquerade();

  std::string guid_;
  std::string ifName_;
  uint32_t ifIndex_ = 0;
  int fd_ = -1;
  int wakeFd_ = -1;

  std::mutex lock_;
  std::condition_variable done_;
  Overlapped* pendingRead_ = nullptr;
  // The pending read's event follows the device; the I/O thread leaves it alone.
  DeviceReadEvent* followedBy_ = nullptr;
  uint8_t* readBuffer_ = nullptr;
  uint32_t readSize_ = 0;
  bool stopping_ = false;
  std::thread io_;

  // Driver state set by the control codes.
  bool pointToPoint_ = false;
  uint32_t masqAddress_ = 0;  // network byte order; 0: no masquerade configured
  uint32_t masqMask_ = 0;
  bool mediaConnected_ = false;

  friend int TapRenewMasquerade(uint32_t ifIndex);
};

// DHCP release and renew of the masqueraded address (what IP Helper's release and
// renew do on the adapter). Release removes the leased address; renew hands it out
// again when an open device of that interface still masquerades. 0 or an error number.
int TapReleaseMasquerade(uint32_t ifIndex);
int TapRenewMasquerade(uint32_t ifIndex);
// Tests make the masquerade stay silent (no address appears) to follow the fallbacks.
void SetTapMasqueradeAnswers(bool answers);

// The installer tool's actions. Install creates one more adapter (interface and
// registry entries) and returns its GUID in *guid; enable makes every adapter of the
// component id exist and be administratively up; remove deletes them all.
// 0 or an error number (kErrorNoSuchDevice when there is nothing to enable/remove).
int TapInstallAdapter(std::string_view componentId, std::string* guid);
int TapEnableAdapters(std::string_view componentId);
int TapRemoveAdapters(std::string_view componentId);

// The kernel's device every adapter is opened through, and whether this process can
// use it: 0, or the error number (errno) of the open, or ENODEV when what it opened is
// not the TUN device (another device or a file at its name, no TUN driver behind it).
const char* TunControlPath();
int TunControlError();
// The error numbers of the calls above in words, for the person who runs the tool.
std::string TapErrorText(int error);

// Address helpers of the adapter (IPv4, network byte order): 0 or an error number.
int TunAddIpv4Address(uint32_t ifIndex, uint32_t address, uint32_t mask);
int TunDeleteIpv4Address(uint32_t ifIndex, uint32_t address);
// Interface flags.
int SetInterfaceUp(const std::string& ifName, bool up);
// 1 up, 2 down, 0 no such interface.
int InterfaceAdminStatus(const std::string& ifName);

}  // namespace platform
