/*
 * Handles a session's set-up replies in the order the gateway sends them. SecurtyDetect runs the
 * installed policy check on the reply body and sends the report back when a check fails.
 * ProcessAuthData opens the TAP adapter with retries, adds the full-tunnel routes and applies DNS,
 * recording each route step in an AuthSetup so that UndoAuthSetup can take them back and close the
 * adapter on any failure. ProcessUsbkeyInfo copies the rule records, bounded by the bytes that
 * arrived, into a buffer owned here that TunnelInfo points at. ProcessResource runs after the
 * adapter is open and adds the resource routes.
 */
#include "client/tunnel/setup_replies.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/adapter_dns.h"
#include "client/net/resources.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_replies.h"
#include "client/tunnel/tunnel_mtu.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// The default check: it passes every policy and leaves the report empty.
int32_t PassEveryPolicy(const char*, char*, size_t) { return 1; }

constexpr std::string_view kBodyMarker = "<body>";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr const char* kSecurityLogAction = "SSLVPN_IP_SEC_DETECT_LOG";

// The stored USB-key rules of the latest reply; the previous buffer goes when a new
// reply is stored (the USB-key watch reads the rules on the session thread only).
std::unique_ptr<UsbkeyRule[]> storedRules;

// Full-tunnel halves: 0.0.0.0/1 and 128.0.0.0/1.
constexpr uint32_t kLowHalf = 0;
// htonl is not constexpr, so these are const. The mask 0x80000000 is a /1 prefix, and the high
// half starts at 128.0.0.0.
const uint32_t kHighHalf = htonl(0x80000000u);
const uint32_t kHalfMask = htonl(0x80000000u);

// What the session's adapter set-up added, so that a failure can take it back.
struct AuthSetup {
  // Each flag is set right after its route call, whether or not that call succeeded, so an undo
  // also removes a route whose addition failed. In UndoAuthSetup, ipv4Halves stands for the low
  // half alone.
  bool ipv4Halves = false;
  bool ipv4HighHalf = false;
  bool ipv6Halves = false;  // the IPv4 halves on an IPv6 adapter, through the library
  bool ipv6Default = false;
};

// Calls the same route functions with 0 as the last argument. Without an adapter, it uses
// kUnknownInterfaceIndex. Library routes are skipped when the library lacks Set_tapdev_route, and
// the adapter is closed in every case.
void UndoAuthSetup(const AuthSetup& done) {
  const uint32_t gateway = inet_addr(TunnelInfo.routeGateway);
  const uint32_t index = tapDevice ? tapDevice->interfaceIndex : kUnknownInterfaceIndex;
  if (done.ipv4Halves) SetIpv4Route(kLowHalf, kHalfMask, gateway, 0);
  if (done.ipv4HighHalf) SetIpv4Route(kHighHalf, kHalfMask, gateway, 0);
  if (routeLibrary.Set_tapdev_route) {
    if (done.ipv6Halves) {
      routeLibrary.Set_tapdev_route(index, "0.0.0.0", 1, 0);
      routeLibrary.Set_tapdev_route(index, "128.0.0.0", 1, 0);
    }
    if (done.ipv6Default) routeLibrary.Set_tapdev_route(index, "::", 0, 0);
  }
  TapdevClose();
}

bool OpenAdapter(bool ipv6, platform::Waitable* abort) {
  // With kTapOpenAttempts at 3 and a 1000 ms pause, at most two pauses fall between the three
  // opens.
  for (int attempt = 1; attempt <= kTapOpenAttempts; ++attempt) {
    uint32_t opened = 0;
    if (ipv6) {
      platform::SockAddrInet address{};
      address.Ipv6.sin6_family = AF_INET6;
      // If Inet_pton is absent or rejects the address, opened stays 0 and the attempt counts as
      // failed.
      if (routeLibrary.Inet_pton &&
          routeLibrary.Inet_pton(AF_INET6, TunnelInfo.virtualIp, &address.Ipv6.sin6_addr) == 1)
        opened = TapdevOpenIpv6(&address, abort);
    } else {
      opened = TapdevOpen(inet_addr(TunnelInfo.virtualIp), inet_addr(TunnelInfo.virtualMask), abort);
    }
    if (opened) return true;
    // A zero-length sleep only tests abort. The last attempt breaks without a pause.
    if (attempt == kTapOpenAttempts || platform::SleepUnlessSignalled(0, abort)) break;
    LogError("Failed to open TAP device,So sleep a little time and try again!");
    if (platform::SleepUnlessSignalled(tapOpenRetryPauseMs, abort)) break;
  }
  return false;
}

}  // namespace

SecurityPolicyCheck securityPolicyCheck = PassEveryPolicy;
PhysicalDnsSteps physicalDnsSteps;
uint32_t tapOpenRetryPauseMs = kTapOpenRetryPauseMs;

int32_t SecurtyDetect(SSL* ssl, const char* reply) {
  int32_t result = Parse_response_data(reply, REPLY_NAME, 0, nullptr);
  if (result < 0) return result;
  const char* body = std::strstr(reply, kBodyMarker.data());
  // A reply without "<body>" is checked against an empty policy.
  const char* policy = body ? body + kBodyMarker.size() : "";
  char report[kSecurityReportSize] = {};
  // A nonzero result means every check passed. Only a failure goes on to send a report.
  if (securityPolicyCheck(policy, report, sizeof report) != 0) return 0;

  // The whole report goes out, however long: a request cut at a fixed size would
  // carry a length that does not match its body.
  std::string request = FormatBodyRequest(kSecurityLogAction, std::string_view(report, strnlen(report, sizeof report)));
  int error = 0;
  if (SendControlMessage(ssl, request, &error) == 0)
    LogError("SecurtyDetect: SSL_write failed with %d", error);
  // The result is -1 whether or not the report was written.
  return -1;
}

int32_t ProcessAuthData(const char* reply, platform::Waitable* abort) {
  int32_t result = Parse_response_data(reply, REPLY_TUNNEL_INFO, 1, nullptr);
  if (result < 0) return result;

  // The adapter is IPv6 only when the virtual address holds a colon and legacyMode is off.
  const bool ipv6 = std::strchr(TunnelInfo.virtualIp, ':') != nullptr && !legacyMode;
  if (!OpenAdapter(ipv6, abort)) return -1;
  // An earlier session may have left the adapter too small for IPv6 (the kernel then
  // takes IPv6 off it, and no IPv6 route can go there): the routes below find it anew.
  ResetAdapterMtuAtOpen();

  AuthSetup done;
  // tapDevice is set once OpenAdapter has succeeded.
  const uint32_t index = tapDevice->interfaceIndex;
  bool routesSet = true;
  if (ipv6) {
    // With OnlyVPN at 0, no route is added and routesSet stays true.
    if (OnlyVPN != 0 && !routeLibrary.Set_tapdev_route) {
      routesSet = false;
    } else if (OnlyVPN != 0) {
      // If the first half fails, && skips the second, yet ipv6Halves marks both for removal.
      routesSet = routeLibrary.Set_tapdev_route(index, "0.0.0.0", 1, 1) &&
                  routeLibrary.Set_tapdev_route(index, "128.0.0.0", 1, 1);
      done.ipv6Halves = true;
      routesSet = routesSet && routeLibrary.Set_tapdev_route(index, "::", 0, 1);
      done.ipv6Default = true;
    }
  } else {
    LogError("access_vpn_only: %d, dwGateway: %s", OnlyVPN,
             LogSafeText(platform::FieldText(TunnelInfo.routeGateway), sizeof TunnelInfo.routeGateway).c_str());
    if (OnlyVPN != 0) {
      const uint32_t gateway = inet_addr(TunnelInfo.routeGateway);
      routesSet = SetIpv4Route(kLowHalf, kHalfMask, gateway, 1) != 0;
      done.ipv4Halves = true;
      routesSet = routesSet && SetIpv4Route(kHighHalf, kHalfMask, gateway, 1) != 0;
      done.ipv4HighHalf = true;
      // An IPv4 adapter also gets the IPv6 default route unless legacyMode is on. A missing
      // Set_tapdev_route counts as a failure.
      if (routesSet && !legacyMode) {
        routesSet = routeLibrary.Set_tapdev_route && routeLibrary.Set_tapdev_route(index, "::", 0, 1);
        done.ipv6Default = true;
      }
    }
  }
  if (!routesSet) {
    LogError("ProcessAuthData: Failed to set access_vpn_only route.");
    UndoAuthSetup(done);
    return -1;
  }

  // The saved DNS state is restored before each set-up, even when the gateway sends no DNS
  // servers.
  if (physicalDnsSteps.RestoreDnsFromIni) physicalDnsSteps.RestoreDnsFromIni();
  if (TunnelInfo.dnsCount != 0) {
    OsVersionInfo version;
    if (GetOsVersion(&version) && version.dwMajorVersion >= 10) {
      if (physicalDnsSteps.RedirectDnsToLocalProxy) physicalDnsSteps.RedirectDnsToLocalProxy();
      if (physicalDnsSteps.SaveDnsInfoToIni) physicalDnsSteps.SaveDnsInfoToIni();
    }
    // On failure, setTapInformation is called again with 0 before the routes are undone and the
    // adapter closed.
    if (!setTapInformation(1)) {
      setTapInformation(0);
      UndoAuthSetup(done);
      return -1;
    }
    MoveTapFirstInBindOrder();
  }
  return 0;
}

int32_t ProcessUsbkeyInfo(std::string_view message) {
  int32_t result = ParseResponseData(message, REPLY_NAME, 0, nullptr);
  if (result < 0) return result;

  const size_t headerEnd = message.find(kHeaderEnd);
  // Without a header end, find returns npos and the whole message is taken as the header.
  const std::string_view header = message.substr(0, headerEnd);
  const int32_t contentLength = ContentLengthOf(header);
  const size_t bodyAt = message.find(kBodyMarker);
  // For example, a content length of 90 leaves 64 bytes of rule records.
  const int64_t size = static_cast<int64_t>(contentLength) - kUsbkeyWrapperSize;
  if (contentLength < 0 || size < 0) {
    // No room for the wrapper: nothing can be stored.
    LogError("ProcessUsbkeyInfo: Cannot allocate memory");
    return -1;
  }
  if (bodyAt == std::string_view::npos ||
      static_cast<uint64_t>(size) > message.size() - (bodyAt + kBodyMarker.size())) {
    LogError("ProcessUsbkeyInfo: rules of %lld bytes claimed, fewer arrived",
             static_cast<long long>(size));
    return -1;
  }
  // Bytes beyond the last whole record are dropped.
  const size_t count = static_cast<size_t>(size) / kUsbkeyRuleSize;
  // One extra zeroed record follows the last rule. A count of 0 still allocates that one record.
  std::unique_ptr<UsbkeyRule[]> rules(new (std::nothrow) UsbkeyRule[count + 1]());
  if (!rules) {
    LogError("ProcessUsbkeyInfo: Cannot allocate memory");
    return -1;
  }
  std::memcpy(rules.get(), message.data() + bodyAt + kBodyMarker.size(), count * kUsbkeyRuleSize);
  // Assigning frees the previous reply's buffer, so TunnelInfo's pointer is replaced on the next
  // line.
  storedRules = std::move(rules);
  TunnelInfo.usbkeyRules = storedRules.get();
  // The user interface's thread reads the count (IsUsbkeyRemoved) while a session sets up.
  std::atomic_ref<int32_t>(TunnelInfo.usbkeyRuleCount).store(static_cast<int32_t>(count), std::memory_order_relaxed);
  return 0;
}

int32_t ProcessUsbkeyInfo(const char* reply) {
  // The caller must supply headerLength plus the content length in readable bytes.
  if (reply == nullptr) return -1;
  // ReadPacket has read exactly the header and its content length: that is the message.
  const char* end = std::strstr(reply, kHeaderEnd.data());
  if (end == nullptr) return ProcessUsbkeyInfo(std::string_view(reply));
  const size_t headerLength = static_cast<size_t>(end - reply) + kHeaderEnd.size();
  const int32_t contentLength = ContentLengthOf(std::string_view(reply, headerLength));
  // A negative content length frames no body, and the view overload then rejects it.
  const size_t bodyLength = contentLength > 0 ? static_cast<size_t>(contentLength) : 0;
  return ProcessUsbkeyInfo(std::string_view(reply, headerLength + bodyLength));
}

int32_t ProcessResource(const char* reply) {
  // fullTunnel is reset before each parse.
  fullTunnel = 0;
  int32_t result = Parse_response_data(reply, REPLY_USER_RESOURCE, 1, nullptr);
  if (result < 0) return result;
  return SetIpResourceRoutes();
}
