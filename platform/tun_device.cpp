/*
 * Backs TAP adapters with TUN interfaces. An adapter is a persistent TUN interface named from its
 * GUID, plus class, connection and TCP/IP entries in the registry through which InstalledAdapters
 * finds it again. TunDevice opens one interface non-blocking and offers overlapped reads and
 * writes. Writes finish at once. The single pending read is finished either by the IoLoop thread,
 * woken through an eventfd, or by the waiter in GetOverlappedResult when its event is a
 * DeviceReadEvent. The DHCP masquerade control puts the leased address straight on the interface
 * and records it as lease values in the registry.
 */
#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>

#include "platform/ip_helper.h"
#include "platform/netlink_socket.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr const char* kTunControlPath = "/dev/net/tun";
// Its device numbers: a misc device (major 10) with the TUN driver's minor.
constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;
// A device path is this prefix, then the adapter's GUID, then kDevicePathSuffix;
// TapGuidFromDevicePath strips both ends.
constexpr const char* kDevicePathPrefix = "\\\\.\\Global\\";
constexpr const char* kDevicePathSuffix = ".tap";
// An adapter name is this prefix followed by the GUID, as TapGuidFromAdapterName reads it.
constexpr const char* kAdapterNamePrefix = "\\DEVICE\\TCPIP_";
constexpr const char* kBindEntryPrefix = "\\Device\\";
constexpr const char* kConnectionBaseName = "Local Area Connection";
constexpr const char* kDriverDescription = "TAP virtual adapter";
// Bounds the search for a free class subkey to the names "0000" through "9999".
constexpr int kMaxClassSubkeys = 10000;
constexpr const char* kLeaseAddressValue = "DhcpIPAddress";
constexpr const char* kLeaseMaskValue = "DhcpSubnetMask";
// Written to both lease values when a lease is released; TapReleaseMasquerade also reads it as "no
// lease held".
constexpr const char* kNoLease = "0.0.0.0";

// While false, ApplyMasquerade returns kErrorSemTimeout and adds no address, as if no DHCP answer
// came. Set through SetTapMasqueradeAnswers.
std::atomic<bool> masqueradeAnswers{true};

// A waiter that completes its own read looks for a cancel this often.
constexpr int kFollowedReadRecheckMs = 100;

// Open devices of this process, so that a DHCP renewal reaches the driver's masquerade.
std::mutex openDevicesLock;
// Raw pointers: Open adds a device only once it is fully set up, and the destructor removes it
// under openDevicesLock before any teardown, so TapRenewMasquerade never reaches a device being
// destroyed. The same lock also guards each device's masqAddress_ and masqMask_.
std::vector<TunDevice*> openDevices;

// Turns an errno value into the error codes this layer returns; anything not listed becomes
// kErrorGenFailure.
int ErrnoToError(int e) {
  switch (e) {
    case ENOENT: case ENODEV: case ENXIO: return kErrorFileNotFound;
    case EPERM: case EACCES: return kErrorAccessDenied;
    case EBUSY: return kErrorSharingViolation;
    case EINVAL: case EMSGSIZE: return kErrorInvalidParameter;
    case ENOMEM: case ENOBUFS: return kErrorNotEnoughMemory;
    case EBADF: return kErrorInvalidHandle;
    default: return kErrorGenFailure;
  }
}

// libnl returns negative error numbers, so the value is negated before the switch.
int NlToError(int nlerr) {
  switch (-nlerr) {
    case NLE_EXIST: return 5010;  // object already exists
    case NLE_OBJ_NOTFOUND: case NLE_NODEV: return 1168;  // not found
    case NLE_PERM: return kErrorAccessDenied;
    case NLE_INVAL: case NLE_RANGE: return kErrorInvalidParameter;
    case NLE_NOMEM: return kErrorNotEnoughMemory;
    default: return kErrorGenFailure;
  }
}

uint32_t ParseDotted(const std::string& text) {
  unsigned b[4];
  char tail;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return 0;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    if (b[i] > 255) return 0;
    bytes[i] = static_cast<uint8_t>(b[i]);
  }
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

// Attaches to the named TUN interface (creating it unless mustExist) on a new fd.
int AttachTun(const std::string& name, bool nonBlocking, int* error) {
  // Open asks for non-blocking reads; the persistence changes use a blocking fd.
  UniqueFd fd(::open(kTunControlPath, O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)));
  if (fd.get() < 0) {
    *error = ErrnoToError(errno);
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI drops the packet-information header, so each read or write is one bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  CopyText(std::span<char>(ifr.ifr_name, IFNAMSIZ), name);
  // TUNSETIFF creates the interface when the name is free and attaches to it otherwise; Open
  // checks first that the interface exists.
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    *error = ErrnoToError(errno);
    return -1;
  }
  *error = 0;
  // The caller owns the fd from here on; on every earlier return UniqueFd closes it.
  return fd.release();
}

// Random bytes become a braced, upper-case version 4 GUID: byte 6 gets the version nibble 4 and
// byte 8 the variant bits 10. The 38 characters and the zero fit in text.
std::string NewGuid() {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[40];
  snprintf(text, sizeof text,
           "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

struct InstalledAdapter {
  std::string subkey;  // full path of the class subkey
  std::string guid;
};

// Lists the class subkeys whose ComponentId is a REG_SZ equal, ignoring case and trailing zeros,
// to componentId, and which also have a NetCfgInstanceId. Other subkeys are skipped.
std::vector<InstalledAdapter> InstalledAdapters(std::string_view componentId) {
  std::vector<InstalledAdapter> out;
  for (const std::string& name : RegSubkeys(Hive::LocalMachine, kNetAdapterClassKey)) {
    std::string path = std::string(kNetAdapterClassKey) + "\\" + name;
    auto cid = RegGetValue(Hive::LocalMachine, path, "ComponentId");
    auto id = RegGetString(Hive::LocalMachine, path, "NetCfgInstanceId");
    if (!cid || cid->type != REG_SZ || !id) continue;
    std::string cidText(cid->data.begin(), cid->data.end());
    while (!cidText.empty() && cidText.back() == '\0') cidText.pop_back();
    if (!EqualsIgnoreCase(cidText, componentId)) continue;
    out.push_back({path, *id});
  }
  return out;
}

std::string TcpipInterfaceKey(const std::string& guid) {
  return std::string(kTcpipInterfacesKey) + "\\" + guid;
}

std::string ConnectionKey(const std::string& guid) {
  return std::string(kNetworkConnectionsKey) + "\\" + guid + "\\Connection";
}

// Tries "Local Area Connection", then "Local Area Connection 2", "3" and so on, comparing without
// case against every name in use. The loop ends because the list of used names is finite.
std::string UnusedConnectionName() {
  std::vector<std::string> used;
  for (const std::string& g : RegSubkeys(Hive::LocalMachine, kNetworkConnectionsKey)) {
    if (auto n = RegGetString(Hive::LocalMachine, ConnectionKey(g), "Name")) used.push_back(*n);
  }
  for (int n = 1;; ++n) {
    std::string name = kConnectionBaseName;
    if (n > 1) name += " " + std::to_string(n);
    bool taken = std::any_of(used.begin(), used.end(),
                             [&](const std::string& u) { return EqualsIgnoreCase(u, name); });
    if (!taken) return name;
  }
}

// The persist flag keeps the interface after UniqueFd closes the only fd.
int CreatePersistentTun(const std::string& name) {
  int error = 0;
  UniqueFd fd(AttachTun(name, false, &error));
  if (fd.get() < 0) return error;
  if (::ioctl(fd.get(), TUNSETPERSIST, 1) < 0) return ErrnoToError(errno);
  return 0;
}

int DeleteTunInterface(const std::string& name) {
  // A name with no interface counts as already deleted.
  if (if_nametoindex(name.c_str()) == 0) return 0;
  int error = 0;
  UniqueFd fd(AttachTun(name, false, &error));
  if (fd.get() >= 0) {
    // With persistence cleared, the interface goes away when this fd, the last one, closes.
    if (::ioctl(fd.get(), TUNSETPERSIST, 0) < 0) return ErrnoToError(errno);
    return 0;
  }
  // Held open by someone: delete the link itself.
  NlSocket nl = OpenRouteSocket();
  if (!nl) return kErrorGenFailure;
  rtnl_link* link = rtnl_link_alloc();
  if (!link) return kErrorNotEnoughMemory;
  rtnl_link_set_name(link, name.c_str());
  int rc = rtnl_link_delete(nl.get(), link);
  rtnl_link_put(link);
  return rc < 0 ? NlToError(rc) : 0;
}

// Appends "\Device\<guid>" to the TCP/IP Bind list, creating the list when there is none.
void AddBindEntry(const std::string& guid) {
  auto bind = RegGetMultiString(Hive::LocalMachine, kTcpipLinkageKey, "Bind");
  std::vector<std::string> entries = bind ? *bind : std::vector<std::string>{};
  entries.push_back(std::string(kBindEntryPrefix) + guid);
  RegSetMultiString(Hive::LocalMachine, kTcpipLinkageKey, "Bind", entries);
}

void RemoveBindEntry(const std::string& guid) {
  auto bind = RegGetMultiString(Hive::LocalMachine, kTcpipLinkageKey, "Bind");
  if (!bind) return;
  std::vector<std::string> entries;
  std::string mine = std::string(kBindEntryPrefix) + guid;
  for (const std::string& e : *bind) {
    if (!EqualsIgnoreCase(e, mine)) entries.push_back(e);
  }
  // The value is written back only when an entry matching without case was taken out.
  if (entries.size() != bind->size())
    RegSetMultiString(Hive::LocalMachine, kTcpipLinkageKey, "Bind", entries);
}

}  // namespace

// Takes "tap" and the first eight hex digits of the GUID in lower case, skipping braces and
// dashes: "{1A2B3C4D-...}" gives "tap1a2b3c4d", well within IFNAMSIZ.
std::string TapInterfaceName(std::string_view guid) {
  std::string name = "tap";
  for (char c : guid) {
    if (name.size() == 11) break;
    if (isxdigit(static_cast<unsigned char>(c))) name.push_back(static_cast<char>(tolower(c)));
  }
  return name;
}

std::string TapGuidFromDevicePath(std::string_view path) {
  std::string_view prefix = kDevicePathPrefix, suffix = kDevicePathSuffix;
  // The path must be longer than prefix and suffix together, so a match always leaves a GUID that
  // is not empty.
  if (path.size() <= prefix.size() + suffix.size()) return {};
  if (!EqualsIgnoreCase(path.substr(0, prefix.size()), prefix)) return {};
  if (!EqualsIgnoreCase(path.substr(path.size() - suffix.size()), suffix)) return {};
  return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

std::string TapGuidFromAdapterName(std::string_view adapterName) {
  std::string_view prefix = kAdapterNamePrefix;
  if (adapterName.size() <= prefix.size()) return {};
  if (!EqualsIgnoreCase(adapterName.substr(0, prefix.size()), prefix)) return {};
  return std::string(adapterName.substr(prefix.size()));
}

std::string InterfaceNameOfIndex(uint32_t ifIndex) {
  char name[IF_NAMESIZE] = {};
  // Index 0 and indexes of no interface give an empty name.
  if (ifIndex == 0 || !if_indextoname(ifIndex, name)) return {};
  return name;
}

// Maps an interface back to its adapter by rebuilding TapInterfaceName for each installed adapter
// and comparing it with the interface's name.
std::string TapGuidOfInterface(uint32_t ifIndex) {
  std::string name = InterfaceNameOfIndex(ifIndex);
  if (name.empty()) return {};
  for (const InstalledAdapter& a : InstalledAdapters(kTapHardwareId)) {
    if (TapInterfaceName(a.guid) == name) return a.guid;
  }
  return {};
}

std::unique_ptr<TunDevice> TunDevice::Open(std::string_view devicePath, int* error) {
  std::string guid = TapGuidFromDevicePath(devicePath);
  // Only an installed adapter has a device: an empty or unknown GUID opens nothing.
  if (guid.empty() || guid.front() != '{') {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  std::string name = TapInterfaceName(guid);
  uint32_t index = if_nametoindex(name.c_str());
  if (index == 0) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  int fd = AttachTun(name, true, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<TunDevice> dev(new TunDevice());
  dev->fd_ = fd;
  dev->guid_ = guid;
  dev->ifName_ = name;
  dev->ifIndex_ = index;
  // The eventfd lets ReadFile and the destructor wake IoLoop out of its poll.
  dev->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dev->wakeFd_ < 0) {
    *error = ErrnoToError(errno);
    return nullptr;
  }
  // The thread holds a raw pointer; the destructor joins it before any member goes away.
  dev->io_ = std::thread([d = dev.get()] { d->IoLoop(); });
  {
    std::lock_guard g(openDevicesLock);
    // The device is listed only after all its set-up has succeeded. Earlier failures destroy it,
    // and the destructor closes the fds it has.
    openDevices.push_back(dev.get());
  }
  *error = 0;
  return dev;
}

// Unlists the device first, then ends any pending read with kErrorOperationAborted. stopping_ is
// set under lock_ and the eventfd written, so IoLoop sees the flag on its next pass. The fds are
// closed only after the join, because the loop polls them.
TunDevice::~TunDevice() {
  {
    std::lock_guard g(openDevicesLock);
    openDevices.erase(std::remove(openDevices.begin(), openDevices.end(), this), openDevices.end());
  }
  CancelIo();
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (io_.joinable()) io_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
}

// Every caller holds lock_. When ov is the pending read, the read state is cleared and the
// follower's device_ reset to -1, so a new read can start. signal false leaves the event alone;
// done_ still wakes the waiters in GetOverlappedResult.
void TunDevice::Complete(Overlapped* ov, int status, uint32_t bytes, bool signal) {
  ov->status = status;
  ov->bytes = bytes;
  if (ov == pendingRead_) {
    pendingRead_ = nullptr;
    readBuffer_ = nullptr;
    readSize_ = 0;
    if (followedBy_ != nullptr) followedBy_->device_.store(-1, std::memory_order_relaxed);
    followedBy_ = nullptr;
  }
  if (signal && ov->hEvent) ov->hEvent->Set();
  done_.notify_all();
}

// Called with lock_ held, for a read a DeviceReadEvent follows. Returns false only when no packet
// is there yet (EAGAIN); otherwise the read is completed with its data or its error.
bool TunDevice::TryFollowedRead() {
  ssize_t n;
  do {
    n = ::read(fd_, readBuffer_, readSize_);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return false;
  // The waiter is the one collecting the result: its event need not wake it.
  if (n >= 0)
    Complete(pendingRead_, 0, static_cast<uint32_t>(n), false);
  else
    Complete(pendingRead_, ErrnoToError(errno), 0, false);
  return true;
}

void TunDevice::IoLoop() {
  for (;;) {
    bool havePending;
    {
      std::lock_guard g(lock_);
      if (stopping_) return;
      // Reads followed by a DeviceReadEvent are left to their waiter, so the loop does not poll
      // the device for them.
      havePending = pendingRead_ != nullptr && followedBy_ == nullptr;
    }
    // The device is watched only while a read waits on it: a device whose interface
    // is gone reports an error on every poll, and would keep this loop spinning.
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {havePending ? fd_ : -1, POLLIN, 0}};
    // Waits with no time-out; only the eventfd or a device event ends the wait.
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents & POLLIN) {
      // Draining the counter clears the eventfd, or poll would report it again at once.
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      std::lock_guard g(lock_);
      // Between the poll and the lock the read may have been cancelled, completed, or given a
      // follower.
      if (!pendingRead_ || followedBy_ != nullptr) continue;
      // EAGAIN here (another reader took the packet) leaves the read pending for the next pass.
      ssize_t n = ::read(fd_, readBuffer_, readSize_);
      if (n >= 0) {
        Complete(pendingRead_, 0, static_cast<uint32_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        Complete(pendingRead_, ErrnoToError(errno), 0);
      }
    }
  }
}

// Tries the read at once and completes it on data or on a hard error. Otherwise it records the
// request as the single pending read. A second read while one is pending is refused with
// kErrorInvalidParameter.
int TunDevice::ReadFile(void* buffer, uint32_t size, Overlapped* ov) {
  if (!buffer || !ov || size == 0) return kErrorInvalidParameter;
  std::lock_guard g(lock_);
  if (pendingRead_) return kErrorInvalidParameter;  // one read at a time
  // The event is reset first, so a signal left from an earlier request cannot report this one as
  // done.
  if (ov->hEvent) ov->hEvent->Reset();
  ov->status = kErrorIoPending;
  ov->bytes = 0;
  ssize_t n = ::read(fd_, buffer, size);
  if (n >= 0) {
    Complete(ov, 0, static_cast<uint32_t>(n));
    return 0;
  }
  if (errno != EAGAIN && errno != EINTR) {
    int e = ErrnoToError(errno);
    Complete(ov, e, 0);
    return e;
  }
  pendingRead_ = ov;
  readBuffer_ = static_cast<uint8_t*>(buffer);
  readSize_ = size;
  // A DeviceReadEvent gets the fd to watch itself. Its waiter completes the read in
  // GetOverlappedResult, so IoLoop is not woken.
  if (auto* follow = dynamic_cast<DeviceReadEvent*>(ov->hEvent)) {
    followedBy_ = follow;
    follow->device_.store(fd_, std::memory_order_relaxed);
    return kErrorIoPending;
  }
  // Wakes IoLoop so that its next poll includes fd_.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  return kErrorIoPending;
}

// Reads packets into the buffers until the device is empty, returning how many were read with each
// length in lengths. Three buffers with two packets queued give 2 and error 0. Nothing is read
// while an overlapped read is pending, so no packet is taken from it.
uint32_t TunDevice::ReadMany(std::span<uint8_t* const> buffers, uint32_t size, uint32_t* lengths,
                            int* error) {
  *error = 0;
  std::lock_guard g(lock_);
  if (pendingRead_) return 0;
  uint32_t read = 0;
  while (read < buffers.size()) {
    ssize_t n = ::read(fd_, buffers[read], size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) *error = ErrnoToError(errno);
      break;
    }
    lengths[read++] = static_cast<uint32_t>(n);
  }
  return read;
}

// Writes every packet, going on after a failure. error keeps the last failure, written (if given)
// marks each packet, and the return counts successes: three packets with the second refused give
// 2, with written false, true... true, false, true.
uint32_t TunDevice::WriteMany(std::span<const std::span<const uint8_t>> packets, bool* written,
                             int* error) {
  *error = 0;
  uint32_t count = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    ssize_t n;
    do {
      n = ::write(fd_, packets[i].data(), packets[i].size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) *error = ErrnoToError(errno);
    if (written != nullptr) written[i] = n >= 0;
    count += n >= 0 ? 1 : 0;
  }
  return count;
}

// The write runs without lock_; only Complete needs it. Every write finishes here, so its result
// is ready as soon as this returns.
int TunDevice::WriteFile(const void* buffer, uint32_t size, Overlapped* ov) {
  if (!buffer || !ov) return kErrorInvalidParameter;
  if (ov->hEvent) ov->hEvent->Reset();
  ssize_t n;
  do {
    n = ::write(fd_, buffer, size);
  } while (n < 0 && errno == EINTR);
  std::lock_guard g(lock_);
  if (n < 0) {
    int e = ErrnoToError(errno);
    Complete(ov, e, 0);
    return e;
  }
  Complete(ov, 0, static_cast<uint32_t>(n));
  return 0;
}

int TunDevice::GetOverlappedResult(Overlapped* ov, uint32_t* bytes, bool wait) {
  std::unique_lock lk(lock_);
  // A followed read is done by the waiter: it tries a read, and if nothing is there it polls the
  // device for up to kFollowedReadRecheckMs with lock_ released. Then it checks again, since
  // CancelIo or Complete may have ended the read meanwhile.
  while (ov->status == kErrorIoPending && ov == pendingRead_ && followedBy_ != nullptr) {
    if (TryFollowedRead()) break;
    if (!wait) return kErrorIoIncomplete;
    // Nobody else reads for it: wait for the device here, and look again now and then
    // in case the read was cancelled meanwhile.
    lk.unlock();
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, kFollowedReadRecheckMs);
    lk.lock();
  }
  if (ov->status == kErrorIoPending) {
    if (!wait) return kErrorIoIncomplete;
    // Other pending requests end in Complete, whose notify_all wakes this wait. The predicate
    // covers spurious wakeups.
    done_.wait(lk, [ov] { return ov->status != kErrorIoPending; });
  }
  if (bytes) *bytes = ov->bytes;
  return ov->status;
}

// Only the pending read can be cancelled; writes are already complete when they return.
void TunDevice::CancelIo() {
  std::lock_guard g(lock_);
  if (pendingRead_) Complete(pendingRead_, kErrorOperationAborted, 0);
}

// Callers hold openDevicesLock. An address already on the interface (5010, which NlToError uses
// for an existing object) counts as success. The lease values are written only once the address is
// in place.
int TunDevice::ApplyMasquerade() {
  if (masqAddress_ == 0 || !masqueradeAnswers.load()) return kErrorSemTimeout;
  int rc = TunAddIpv4Address(ifIndex_, masqAddress_, masqMask_);
  if (rc != 0 && rc != 5010) return rc;
  std::string key = TcpipInterfaceKey(guid_);
  RegSetString(Hive::LocalMachine, key, kLeaseAddressValue, DottedAddress(masqAddress_));
  RegSetString(Hive::LocalMachine, key, kLeaseMaskValue, DottedAddress(masqMask_));
  return 0;
}

int TunDevice::DeviceIoControl(uint32_t code, std::span<uint8_t> buffer, uint32_t inSize,
                               uint32_t* returned) {
  // Reads the 32-bit word at index i with memcpy, so the buffer needs no alignment.
  auto word = [&](size_t i) {
    uint32_t v;
    memcpy(&v, buffer.data() + i * 4, 4);
    return v;
  };
  if (returned) *returned = 0;
  // inSize is checked against the buffer before any word is read.
  if (inSize > buffer.size()) return kErrorInvalidParameter;
  switch (code) {
    case kTapIoctlSetMediaStatus: {
      if (inSize < 4) return kErrorInvalidParameter;
      bool connected = word(0) != 0;
      int rc = SetInterfaceUp(ifName_, connected);
      if (rc != 0) return rc;
      mediaConnected_ = connected;
      if (returned) *returned = 4;
      return 0;
    }
    case kTapIoctlDhcpMasq: {
      // {address, mask, server, lease}: the DHCP answer comes from the driver itself.
      if (inSize < 16) return kErrorInvalidParameter;
      uint32_t address = word(0), mask = word(1);
      // A zero address, or a mask with no prefix length above zero, is refused.
      if (address == 0 || MaskToPrefixLength(mask) <= 0) return kErrorInvalidParameter;
      std::lock_guard g(openDevicesLock);
      // When the lease changes, the old address comes off the interface before the new one is
      // stored.
      if (masqAddress_ != 0 && (masqAddress_ != address || masqMask_ != mask))
        TunDeleteIpv4Address(ifIndex_, masqAddress_);
      masqAddress_ = address;
      masqMask_ = mask;
      // A lease that cannot be handed out shows only as a missing address, as with a
      // DHCP server that does not answer; the control itself succeeds.
      ApplyMasquerade();
      if (returned) *returned = 16;
      return 0;
    }
    case kTapIoctlConfigTun: {
      if (inSize < 12) return kErrorInvalidParameter;
      // A TUN interface is point-to-point already; the mode is recorded.
      pointToPoint_ = true;
      if (returned) *returned = 12;
      return 0;
    }
    default:
      return kErrorNotSupported;
  }
}

// Takes the lease recorded in the registry off the interface and writes kNoLease to both values.
// Returns kErrorGenFailure when no lease is recorded. An address or mask that does not parse is
// left on the interface, but the values are still cleared.
int TapReleaseMasquerade(uint32_t ifIndex) {
  std::string guid = TapGuidOfInterface(ifIndex);
  if (guid.empty()) return kErrorFileNotFound;
  std::string key = TcpipInterfaceKey(guid);
  auto address = RegGetString(Hive::LocalMachine, key, kLeaseAddressValue);
  auto mask = RegGetString(Hive::LocalMachine, key, kLeaseMaskValue);
  if (!address || !mask || *address == kNoLease) return kErrorGenFailure;  // no lease held
  uint32_t a = ParseDotted(*address), m = ParseDotted(*mask);
  if (a != 0 && MaskToPrefixLength(m) > 0) TunDeleteIpv4Address(ifIndex, a);
  RegSetString(Hive::LocalMachine, key, kLeaseAddressValue, kNoLease);
  RegSetString(Hive::LocalMachine, key, kLeaseMaskValue, kNoLease);
  return 0;
}

// Only an open device of this process holding a lease can answer. Otherwise kErrorFileNotFound
// means the index is no adapter, and kErrorSemTimeout that nothing answered.
int TapRenewMasquerade(uint32_t ifIndex) {
  std::lock_guard g(openDevicesLock);
  for (TunDevice* d : openDevices) {
    if (d->ifIndex_ == ifIndex && d->masqAddress_ != 0) return d->ApplyMasquerade();
  }
  if (TapGuidOfInterface(ifIndex).empty()) return kErrorFileNotFound;
  return kErrorSemTimeout;  // no driver answers the request
}

void SetTapMasqueradeAnswers(bool answers) { masqueradeAnswers = answers; }

const char* TunControlPath() { return kTunControlPath; }

// Returns an errno value rather than a layer error code: the open's own errno, ENODEV for anything
// that is not a working TUN node, and 0 when the node is usable.
int TunControlError() {
  // Whatever stands at the name is opened without waiting (a FIFO) and never becomes
  // the controlling terminal (a terminal device).
  UniqueFd fd(::open(kTunControlPath, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno;
  // Anything else there (a file, another device) would take every open and refuse every
  // adapter's set-up: it must be the TUN device's node, and its driver must answer.
  struct stat st {};
  unsigned int features = 0;
  if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(kTunMajor, kTunMinor) ||
      ::ioctl(fd.get(), TUNGETFEATURES, &features) != 0 || (features & IFF_TUN) == 0)
    return ENODEV;
  return 0;
}

// kErrorAccessDenied, for example, reads "access denied (only root may change the adapters) (error
// N)" with its own number; unknown codes get the generic text.
std::string TapErrorText(int error) {
  const char* text = nullptr;
  switch (error) {
    case kErrorFileNotFound: text = "not found"; break;
    case kErrorAccessDenied: text = "access denied (only root may change the adapters)"; break;
    case kErrorSharingViolation: text = "the device is busy"; break;
    case kErrorInvalidParameter: text = "invalid parameter"; break;
    case kErrorNotEnoughMemory: text = "not enough memory"; break;
    case kErrorNoSuchDevice: text = "no such adapter"; break;
    default: text = "the system refused the change"; break;
  }
  return std::string(text) + " (error " + std::to_string(error) + ")";
}

// Makes the interface first, then takes the first free class subkey (for example "0003" when
// "0000" to "0002" exist) and writes the registry entries. A failure removes whatever was made,
// interface included. The Bind entry and bringing the interface up come only after every entry is
// written.
int TapInstallAdapter(std::string_view componentId, std::string* guid) {
  if (!EqualsIgnoreCase(componentId, kTapHardwareId)) return kErrorNoSuchDevice;
  std::string id = NewGuid();
  int rc = CreatePersistentTun(TapInterfaceName(id));
  if (rc != 0) return rc;
  std::string subkey;
  for (int i = 0; i < kMaxClassSubkeys && subkey.empty(); ++i) {
    char name[16];
    snprintf(name, sizeof name, "%04d", i);
    std::string path = std::string(kNetAdapterClassKey) + "\\" + name;
    if (!RegKeyExists(Hive::LocalMachine, path)) subkey = path;
  }
  if (subkey.empty()) {
    DeleteTunInterface(TapInterfaceName(id));
    return kErrorGenFailure;
  }
  std::string connectionName = UnusedConnectionName();
  // The chain stops at the first failing write, with rc holding its code.
  if ((rc = RegSetString(Hive::LocalMachine, subkey, "ComponentId", kTapHardwareId)) != 0 ||
      (rc = RegSetString(Hive::LocalMachine, subkey, "NetCfgInstanceId", id)) != 0 ||
      (rc = RegSetString(Hive::LocalMachine, subkey, "DriverDesc", kDriverDescription)) != 0 ||
      (rc = RegSetString(Hive::LocalMachine, ConnectionKey(id), "Name", connectionName)) != 0 ||
      (rc = RegSetDword(Hive::LocalMachine, TcpipInterfaceKey(id), "EnableDHCP", 1)) != 0 ||
      (rc = RegSetString(Hive::LocalMachine, TcpipInterfaceKey(id), "NameServer", "")) != 0) {
    RegDeleteKey(Hive::LocalMachine, subkey);
    RegDeleteKey(Hive::LocalMachine, std::string(kNetworkConnectionsKey) + "\\" + id);
    RegDeleteKey(Hive::LocalMachine, TcpipInterfaceKey(id));
    DeleteTunInterface(TapInterfaceName(id));
    return rc;
  }
  AddBindEntry(id);
  // A freshly installed adapter is enabled.
  SetInterfaceUp(TapInterfaceName(id), true);
  if (guid) *guid = id;
  return 0;
}

// Remakes interfaces missing since a reboot and brings each one up, going on past failures. The
// result is the last failure, or 0.
int TapEnableAdapters(std::string_view componentId) {
  std::vector<InstalledAdapter> adapters = InstalledAdapters(componentId);
  if (adapters.empty()) return kErrorNoSuchDevice;
  int result = 0;
  for (const InstalledAdapter& a : adapters) {
    std::string name = TapInterfaceName(a.guid);
    int rc = 0;
    // The interface does not outlive a reboot; the registry entry does.
    if (if_nametoindex(name.c_str()) == 0) rc = CreatePersistentTun(name);
    if (rc == 0) rc = SetInterfaceUp(name, true);
    if (rc != 0) result = rc;
  }
  return result;
}

// Registry entries and the Bind entry are removed even when the interface could not be deleted;
// the result is the last deletion failure.
int TapRemoveAdapters(std::string_view componentId) {
  int result = 0;
  for (const InstalledAdapter& a : InstalledAdapters(componentId)) {
    int rc = DeleteTunInterface(TapInterfaceName(a.guid));
    if (rc != 0) result = rc;
    RegDeleteKey(Hive::LocalMachine, a.subkey);
    RegDeleteKey(Hive::LocalMachine, std::string(kNetworkConnectionsKey) + "\\" + a.guid);
    RegDeleteKey(Hive::LocalMachine, TcpipInterfaceKey(a.guid));
    RemoveBindEntry(a.guid);
  }
  return result;
}

int TunAddIpv4Address(uint32_t ifIndex, uint32_t address, uint32_t mask) {
  int prefix = MaskToPrefixLength(mask);
  // A negative prefix length marks a mask that is not valid.
  if (prefix < 0 || ifIndex == 0) return kErrorInvalidParameter;
  MibUnicastIpAddressRow row;
  InitializeUnicastIpAddressEntry(&row);
  row.Address.Ipv4.sin_family = AF_INET;
  // address is in network byte order, as ParseDotted and the masquerade control give it.
  row.Address.Ipv4.sin_addr.s_addr = address;
  row.InterfaceIndex = ifIndex;
  row.OnLinkPrefixLength = static_cast<uint8_t>(prefix);
  return static_cast<int>(CreateUnicastIpAddressEntry(&row));
}

int TunDeleteIpv4Address(uint32_t ifIndex, uint32_t address) {
  MibUnicastIpAddressRow row;
  InitializeUnicastIpAddressEntry(&row);
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = address;
  row.InterfaceIndex = ifIndex;
  return static_cast<int>(DeleteUnicastIpAddressEntry(&row));
}

// Reads the interface flags and writes them back with only IFF_UP changed, so all other flags stay
// as they were.
int SetInterfaceUp(const std::string& ifName, bool up) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return ErrnoToError(errno);
  ifreq ifr{};
  CopyText(std::span<char>(ifr.ifr_name, IFNAMSIZ), ifName);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return ErrnoToError(errno);
  if (up)
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  else
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) return ErrnoToError(errno);
  return 0;
}

// Gives 1 for up, 2 for down and 0 when the flags cannot be read.
int InterfaceAdminStatus(const std::string& ifName) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return 0;
  ifreq ifr{};
  CopyText(std::span<char>(ifr.ifr_name, IFNAMSIZ), ifName);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return 0;
  return (ifr.ifr_flags & IFF_UP) ? 1 : 2;
}

}  // namespace platform
