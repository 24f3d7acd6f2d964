/*
 * Turns the shared securityCheckResult into the user's failure text and the gateway's result mask.
 * BuildSecurityCheckReport feeds each failing item to one FailureText in a fixed order: the six
 * basic checks, then services, processes, registry rules and files. FailureText numbers the lines,
 * sets their mask bits and stops adding text at its bound, and NameLines does this for the three
 * name lists. SendSecurityDetectLog reruns SecurityCheck into a zeroed buffer and, when the host
 * fails, posts what was written under kReportAction.
 */
#include "client/hostcheck/check_report.h"

#include <cstdio>
#include <cstring>

#include "client/core/log.h"
#include "client/hostcheck/host_checks.h"
#include "client/hostcheck/security_policy.h"
#include "client/tunnel/control_messages.h"
#include "platform/text.h"
#include "resources/strings.h"

namespace {

constexpr const char* kReportAction = "SSLVPN_IP_SEC_DETECT_LOG";

enum : uint32_t {
  kAntivirusText = 2020,
  kGuestText = 2021,
  kRemoteDesktopText = 2022,
  kLoginPasswordText = 2023,
  kScreenSaverText = 2024,
  kSharesText = 2025,
  kHeadingText = 2026,
  kProhibitedServiceText = 2027,
  kRequiredServiceText = 2028,
  kProhibitedProcessText = 2029,
  kRequiredProcessText = 2030,
  kProhibitedFileText = 2031,
  kRequiredFileText = 2032,
  kRegistryText = 2033,
  kRegistryDeleteText = 2034,
  kClosingText = 2035,
  kRegistryAddText = 2036,
};

std::u16string Res(uint32_t id) { return platform::Utf8ToUtf16(LoadResString(id)); }
std::u16string U(std::string_view s) { return platform::Utf8ToUtf16(s); }

// The failure text under construction: numbered lines, bounded as the buffer is.
class FailureText {
 public:
  // The heading replaces whatever the text held, so each report starts afresh; the closing
  // sentence is built here so every Line can reserve its length.
  explicit FailureText(std::u16string* text) : text_(text), closing_(u"\n\n" + Res(kClosingText)) {
    *text_ = Res(kHeadingText) + u"\n\n";
  }

  // Appends "n. " and body with a line break; the mask bit is set either way.
  void Line(const std::u16string& body, int32_t bit) {
    failed_ = true;
    mask_ |= bit;
    std::u16string line = U(std::to_string(number_)) + u". " + body + u"\n";
    // A line is kept only if the marker and the closing sentence still fit after it. With a bound
    // of 100, text at 80, a 4-unit marker and a 10-unit closing, an 8-unit line gives 102, so the
    // marker goes in instead and the text stops at 84. After the cut, later lines are dropped
    // without a number but still set their bits.
    if (cut_ || text_->size() + line.size() + kReportCutMarker.size() + closing_.size() > kLimit) {
      if (!cut_) text_->append(kReportCutMarker);
      cut_ = true;
      return;
    }
    text_->append(line);
    ++number_;
  }

  void Close() {
    // The closing sentence always fits: every line left room for it and the marker.
    if (text_->size() + closing_.size() <= kLimit) text_->append(closing_);
  }

  bool failed() const { return failed_; }
  int32_t mask() const { return mask_; }

 private:
  static constexpr size_t kLimit = kFailureTextUnits - 1;
  std::u16string* text_;
  std::u16string closing_;
  int number_ = 1;
  int32_t mask_ = 0;
  bool failed_ = false;
  bool cut_ = false;
};

void NameLines(FailureText& out, const SecurityCheckResult::NameCheck& check, const char* stateA,
               uint32_t textA, int32_t bitA, uint32_t textB, int32_t bitB, bool blank) {
  const size_t shown = std::min(check.failures.size(), kReportListedFailures);
  for (size_t i = 0; i < shown; ++i) {
    const NameFailure& f = check.failures[i];
    // An entry with an empty name adds neither a line nor a bit. A state equal to stateA
    // ("running" or "exist") marks a prohibited item that was found; any other state is read as a
    // required item that is missing.
    if (f.name.empty()) continue;
    const bool a = f.state == stateA;
    out.Line(Res(a ? textA : textB) + (blank ? u" " : u"") + U(f.name), a ? bitA : bitB);
  }
}

}  // namespace

uint32_t BuildSecurityCheckReport(std::span<char> report, std::u16string* text) {
  if (!report.empty()) std::memset(report.data(), 0, report.size());
  const SecurityCheckResult& r = securityCheckResult;
  FailureText out(text);
  const struct {
    uint32_t passed;
    uint32_t textId;
    int32_t bit;
  } basics[] = {
      {r.antivirus.passed, kAntivirusText, kReportAntivirus},
      {r.guest.passed, kGuestText, kReportGuest},
      {r.remoteDesktop.passed, kRemoteDesktopText, kReportRemoteDesktop},
      {r.loginPassword.passed, kLoginPasswordText, kReportLoginPassword},
      {r.screenSaverPassword.passed, kScreenSaverText, kReportScreenSaverPassword},
      {r.shares.passed, kSharesText, kReportShares},
  };
  for (const auto& b : basics)
    if (b.passed == 0) out.Line(Res(b.textId), b.bit);
  NameLines(out, r.services, "running", kProhibitedServiceText, kReportProhibitedService,
            kRequiredServiceText, kReportRequiredService, true);
  NameLines(out, r.processes, "running", kProhibitedProcessText, kReportProhibitedProcess,
            kRequiredProcessText, kReportRequiredProcess, true);
  if (securityPolicy.registryRules.present) {
    for (const RegistryFailure& f : r.registry.failures) {
      // A failureKind of 0 means the expected value is missing and takes the add text; any other
      // kind takes the delete text.
      const bool missing = f.failureKind == 0;
      out.Line(Res(kRegistryText) + U(f.path) + u"\\" + U(f.expected) + u" " +
                   Res(missing ? kRegistryAddText : kRegistryDeleteText),
               missing ? kReportRegistryMissing : kReportRegistryPresent);
    }
  }
  NameLines(out, r.files, "exist", kProhibitedFileText, kReportProhibitedFile, kRequiredFileText,
            kReportRequiredFile, false);
  out.Close();
  if (!report.empty())
    std::snprintf(report.data(), report.size(), "<safestatusresult>%d</safestatusresult>", out.mask());
  return out.failed() ? 0 : 1;
}

uint32_t SendSecurityDetectLog(SSL* ssl) {
  char report[kSecurityReportBytes] = {};
  if (SecurityCheck(report) == 1) return 1;
  // strnlen keeps the body inside the buffer even if SecurityCheck left no terminator. A failed
  // write is only logged, so the result stays 0.
  const std::string request = FormatBodyRequest(kReportAction, std::string_view(report, ::strnlen(report, sizeof report)));
  int error = 0;
  if (SendControlMessage(ssl, request, &error) == 0) LogError("SecurtyDetect: SSL_write failed with %d", error);
  return 0;
}
