/*
 * Talks to systemd-resolved over the system D-Bus to read, set and revert a link's DNS servers,
 * and checks that the service shares this thread's network namespace. Each public call opens a
 * fresh connection with the call timeout applied and builds a message. Bus, messages and errors
 * are released through RAII wrappers on every return path. Manager methods go through CallManager,
 * which takes a lambda that appends the arguments. Reading DNS takes two steps: GetLink returns
 * the link's object path, then the DNS property is read on that object. Addresses travel as
 * (family, bytes) pairs, converted to and from numeric text with inet_pton and inet_ntop.
 */
#include "platform/resolved_client.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace platform {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* kLinkInterface = "org.freedesktop.resolve1.Link";

struct BusClose {
  // Flushing before closing sends any queued output before the connection goes.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The bus error of one call, freed with it.
class CallError {
 public:
  ~CallError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }

 private:
  // Starting as SD_BUS_ERROR_NULL makes freeing valid even when no call filled the error.
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A connection of its own for every use: calls come from one thread at a time, and a
// connection never outlives a bus that went away.
Bus OpenSystemBus() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  Bus bus(raw);
  // sd-bus takes the timeout in microseconds, so 5000 ms becomes 5,000,000.
  if (sd_bus_set_method_call_timeout(bus.get(), kResolvedCallTimeoutMs * 1000) < 0) return nullptr;
  return bus;
}

bool SameNetworkNamespace(uint32_t pid) {
  struct stat mine {}, theirs {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  // Namespaces match when both ns/net links name the same inode on the same device; thread-self is
  // used because a thread's namespace can differ from the process's.
  return ::stat("/proc/thread-self/ns/net", &mine) == 0 && ::stat(path.c_str(), &theirs) == 0 &&
         mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
}

// Calls a manager method whose arguments fill() appends; true when it succeeded.
template <typename Fill>
bool CallManager(const char* method, Fill fill, Message* reply = nullptr) {
  Bus bus = OpenSystemBus();
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kManagerPath, kManagerInterface, method) < 0)
    return false;
  Message call(raw);
  // When fill returns false the call stops before sending, so a malformed argument list never
  // reaches resolved.
  if (!fill(call.get())) return false;
  CallError error;
  sd_bus_message* answer = nullptr;
  if (sd_bus_call(bus.get(), call.get(), 0, error.get(), &answer) < 0) return false;
  Message kept(answer);
  // Without a reply pointer, the answer is freed when kept goes out of scope.
  if (reply) *reply = std::move(kept);
  return true;
}

bool AppendServer(sd_bus_message* m, const std::string& text) {
  unsigned char bytes[16];
  int family = AF_INET;
  size_t size = 4;
  if (::inet_pton(AF_INET, text.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    family = AF_INET6;
    size = 16;
  }
  // Each server is a struct (iay), the family as an int32 followed by the raw address bytes.
  return sd_bus_message_open_container(m, 'r', "iay") >= 0 && sd_bus_message_append(m, "i", family) >= 0 &&
         sd_bus_message_append_array(m, 'y', bytes, size) >= 0 && sd_bus_message_close_container(m) >= 0;
}

}  // namespace

bool ResolvedServesThisNamespace() {
  Bus bus = OpenSystemBus();
  if (!bus) return false;
  CallError error;
  sd_bus_message* raw = nullptr;
  // No owner (not running, only activatable) fails the call.
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", error.get(), &raw, "s", kService) < 0)
    return false;
  Message reply(raw);
  uint32_t pid = 0;
  // A pid of 0 gives no process whose namespace could be compared, so it counts as not serving.
  if (sd_bus_message_read(reply.get(), "u", &pid) < 0 || pid == 0) return false;
  return SameNetworkNamespace(pid);
}

bool ResolvedGetLinkDns(uint32_t ifIndex, std::vector<std::string>* servers) {
  if (!servers) return false;
  Message reply;
  if (!CallManager("GetLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifIndex) >= 0; },
                   &reply))
    return false;
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) return false;
  // path points into the reply's data, so it is copied into an owned string.
  const std::string linkPath = path;

  // A second connection is opened for the property read, one connection per use as OpenSystemBus
  // states.
  Bus bus = OpenSystemBus();
  if (!bus) return false;
  CallError error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_get_property(bus.get(), kService, linkPath.c_str(), kLinkInterface, "DNS", error.get(), &raw,
                          "a(iay)") < 0)
    return false;
  Message dns(raw);
  // servers is cleared only once the property has arrived, so earlier failures leave the caller's
  // list untouched.
  servers->clear();
  if (sd_bus_message_enter_container(dns.get(), 'a', "(iay)") < 0) return false;
  for (;;) {
    int r = sd_bus_message_enter_container(dns.get(), 'r', "iay");
    if (r < 0) return false;
    // enter_container returns 0 at the end of the array.
    if (r == 0) break;
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(dns.get(), "i", &family) < 0 ||
        sd_bus_message_read_array(dns.get(), 'y', &bytes, &size) < 0 ||
        sd_bus_message_exit_container(dns.get()) < 0)
      return false;
    char text[INET6_ADDRSTRLEN] = {};
    // An entry whose byte count does not match its family is skipped rather than failing the read.
    const bool fits = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
    if (fits && ::inet_ntop(family, bytes, text, sizeof text)) servers->push_back(text);
  }
  return sd_bus_message_exit_container(dns.get()) >= 0;
}

bool ResolvedSetLinkDns(uint32_t ifIndex, const std::vector<std::string>& servers) {
  return CallManager("SetLinkDNS", [&](sd_bus_message* m) {
    if (sd_bus_message_append(m, "i", ifIndex) < 0 || sd_bus_message_open_container(m, 'a', "(iay)") < 0)
      return false;
    // One server that is not a numeric address fails the whole call, and nothing is sent.
    for (const std::string& server : servers)
      if (!AppendServer(m, server)) return false;
    return sd_bus_message_close_container(m) >= 0;
  });
}

bool ResolvedRevertLink(uint32_t ifIndex) {
  return CallManager("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifIndex) >= 0; });
}

}  // namespace platform
