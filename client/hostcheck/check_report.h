#pragma once
// The outcome of one policy line for the user and for the gateway: a numbered failure
// text in the user's language (shown in the security-check box) and the result mask
// "<safestatusresult>%d</safestatusresult>" (sent as "SSLVPN_IP_SEC_DETECT_LOG").
// SendSecurityDetectLog is the periodic re-check of a connected session.
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Bits of the result mask.
constexpr int32_t kReportAntivirus = 0x1;
constexpr int32_t kReportGuest = 0x2;
constexpr int32_t kReportRemoteDesktop = 0x4;
constexpr int32_t kReportLoginPassword = 0x8;
constexpr int32_t kReportScreenSaverPassword = 0x10;
constexpr int32_t kReportShares = 0x20;
constexpr int32_t kReportProhibitedService = 0x40;
constexpr int32_t kReportRequiredService = 0x80;
constexpr int32_t kReportProhibitedProcess = 0x100;
constexpr int32_t kReportRequiredProcess = 0x200;
constexpr int32_t kReportRegistryMissing = 0x400;
constexpr int32_t kReportRegistryPresent = 0x800;
constexpr int32_t kReportProhibitedFile = 0x1000;
constexpr int32_t kReportRequiredFile = 0x2000;

constexpr size_t kReportListedFailures = 256;  // services, processes, files each
// Stands for the lines that did not fit the failure text.
constexpr std::u16string_view kReportCutMarker = u"...\n";

// Rewrites report (cleared first) and text from the SecurityCheckResult. 1 when no
// failure line was written (the line passed), else 0. The text never grows beyond
// kFailureTextUnits - 1 units: lines that would not fit are left out and the marker
// stands in their place, before the closing sentence; the mask still counts them.
uint32_t BuildSecurityCheckReport(std::span<char> report, std::u16string* text);

// The periodic re-check: runs SecurityCheck again (device line, checks, the box when
// every line fails). 1 when the host still passes (nothing sent); 0 when it fails, the
// report then written on the control connection (or the write failed).
uint32_t SendSecurityDetectLog(SSL* ssl);
