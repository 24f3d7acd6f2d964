// Fuzz target of the security policy's line parser: every line of the input, as the
// policy reply would carry it, parsed into the policy record, whose limits must hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/hostcheck/security_policy.h"
#include "platform/text.h"

namespace {

bool WithinLimits(const PolicyNameList& list) {
  if (list.names.size() > kPolicyListEntries) return false;
  for (const std::string& name : list.names)
    if (platform::Utf8ToUtf16(name).size() > kPolicyNameUnits) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size + 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::u16string text = platform::Utf8ToUtf16(std::string_view(copy.get(), size));
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(u"\r\n", at);
    ResetSecurityPolicy();
    ParseSecurityPolicyLine(std::u16string_view(text).substr(at, end == std::u16string::npos ? end : end - at));
    const SecurityPolicy& p = securityPolicy;
    for (const PolicyNameList* list : {&p.requiredServices, &p.prohibitedServices, &p.requiredProcesses,
                                       &p.prohibitedProcesses, &p.requiredFiles, &p.prohibitedFiles})
      if (!WithinLimits(*list)) __builtin_trap();
    if (p.registryRules.rules.size() > kPolicyListEntries) __builtin_trap();
    if (end == std::u16string::npos) break;
    at = end + 2;
  }
  return 0;
}
