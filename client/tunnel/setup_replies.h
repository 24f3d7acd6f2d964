#pragma once
// The handlers of the session's set-up replies: the host security check, the tunnel
// parameters that open and configure the TAP adapter, the USB-key rules and the
// granted resources. The security associations' handler is the UDP data tunnel's
// (sa_info_handler.h).
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/usbkey_rule.h"
#include "client/tunnel/sa_info_handler.h"  // ProcessSaInfo, the fourth handler
#include "platform/event.h"

// The checks of the gateway's security policy (the host check): nonzero when every
// check passed or none is required; otherwise the report (at most reportSize - 1
// characters) is in report. The program installs the host check (client/hostcheck);
// without it every policy passes.
using SecurityPolicyCheck = int32_t (*)(const char* policy, char* report, size_t reportSize);
extern SecurityPolicyCheck securityPolicyCheck;
constexpr size_t kSecurityReportSize = 4096;

// The physical adapters' DNS steps of the set-up, which belong to the DNS relay
// component; an empty entry is a step this build does not have.
struct PhysicalDnsSteps {
  void (*RestoreDnsFromIni)() = nullptr;
  int32_t (*RedirectDnsToLocalProxy)() = nullptr;
  int32_t (*SaveDnsInfoToIni)() = nullptr;
};
extern PhysicalDnsSteps physicalDnsSteps;

// Adapter open attempts of ProcessAuthData and the pause after a failed one.
constexpr int kTapOpenAttempts = 3;
constexpr uint32_t kTapOpenRetryPauseMs = 1000;
extern uint32_t tapOpenRetryPauseMs;  // tests shorten it

// The USB-key reply: wrapper text around the rule records.
constexpr int32_t kUsbkeyWrapperSize = 26;

// reply: a whole reply as ReadPacket leaves it (zero-terminated).
// 0 passed; -1 failed (the report has been sent); or Parse_response_data's negative result.
int32_t SecurtyDetect(SSL* ssl, const char* reply);
// 0 done (adapter open, full-tunnel routes, DNS); -1 failed, with everything it set up
// undone; or Parse_response_data's negative result. The adapter's opens and the pauses
// between them end when abort (may be null) is signalled, failing the step.
int32_t ProcessAuthData(const char* reply, platform::Waitable* abort = nullptr);
// 0 done (rules stored in TunnelInfo); -1 failed; or Parse_response_data's negative
// result. The message's extent is the header and its content length, as ReadPacket
// framed it.
int32_t ProcessUsbkeyInfo(const char* reply);
// The same over the bytes that arrived: rules are never taken from beyond them.
int32_t ProcessUsbkeyInfo(std::string_view message);
// Parses the action/UserResource reply (the whole message as read, terminated by a
// zero byte) into the resource tables and adds the resource routes: 0, or the
// parser's negative result. Needs QueryPhysicalAdapter's values and the open adapter.
int32_t ProcessResource(const char* reply);
