/*
 * Turns the policy body received at set-up into the global policy state and starts the host check.
 * ProcessSecurityPolicy keeps the UTF-16 text before "</body>" in storedPolicyText. It reads the
 * header line's check flag, periodic flag and re-check interval, and calls SecurityCheck when
 * checks are on. ParseSecurityPolicyLine splits one policy line into ';'-ended items, each led by
 * a type digit with '|'-separated fields. The item parsers only add to securityPolicy, so a caller
 * resets it before each line.
 */
#include "client/hostcheck/security_policy.h"

#include <algorithm>
#include <limits>

#include "client/hostcheck/host_checks.h"
#include "platform/text.h"

// Filled by the item parsers, and reset by SecurityCheck before each line and by
// ResetSecurityPolicy.
SecurityPolicy securityPolicy;
uint32_t checksEnabled = 0;
uint32_t periodicEnabled = 0;
int32_t recheckInterval = 0;
// Read by SecurityCheck, and kept until the next policy replaces it.
std::u16string storedPolicyText;

namespace {

constexpr std::u16string_view kBodyEnd = u"</body>";
constexpr std::u16string_view kLineEnd = u"\r\n";
constexpr size_t kShortestPolicy = 5;
constexpr char16_t kFieldEnd = u'|';
constexpr char16_t kItemEnd = u';';

// The first units of text, never half a surrogate pair.
std::u16string_view Cut(std::u16string_view text, size_t units) {
  if (text.size() <= units) return text;
  // With units 3, "ab" followed by a surrogate pair gives "ab": the high surrogate at index 2 is
  // dropped.
  if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
  return text.substr(0, units);
}

std::string Name(std::u16string_view field) { return platform::Utf16ToUtf8(Cut(field, kPolicyNameUnits)); }

// The fields of an item after its type digit and '|', each up to its '|'; a last
// field without its '|' runs to the end of the item. Fields not there are empty.
class Fields {
 public:
  // For item "2|1|svc", Next gives "1", then "svc", then "". An item whose second unit is not '|'
  // yields only empty fields.
  explicit Fields(std::u16string_view item) {
    if (item.size() >= 2 && item[1] == kFieldEnd) rest_ = item.substr(2);
  }
  std::u16string_view Next() {
    size_t bar = rest_.find(kFieldEnd);
    std::u16string_view field = rest_.substr(0, bar);
    rest_ = bar == std::u16string_view::npos ? std::u16string_view{} : rest_.substr(bar + 1);
    return field;
  }

 private:
  std::u16string_view rest_;
};

void AddName(PolicyNameList& list, std::u16string_view name) {
  list.present = 1;
  // Names beyond kPolicyListEntries are dropped, but the list still counts as present, so its
  // check still runs.
  if (list.names.size() < kPolicyListEntries) list.names.push_back(Name(name));
}

// Items of types 2, 3 and 5: a flag and a name.
void ParseNameItem(std::u16string_view item, PolicyNameList& required, PolicyNameList& prohibited) {
  Fields fields(item);
  const int32_t flag = PolicyNumber(Cut(fields.Next(), kPolicyFlagUnits));
  // A flag of 0, or a flag that is not a number, files the name as prohibited; any other number
  // files it as required.
  AddName(flag != 0 ? required : prohibited, fields.Next());
}

}  // namespace

int32_t PolicyNumber(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Accumulation stops just past INT32_MAX + 1, so the 64-bit value never overflows and the
    // clamp settles the result. "-2147483648" gives the minimum exactly, and "99999999999" gives
    // the maximum.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) break;
  }
  if (negative) value = -value;
  value = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

uint32_t ParsePolicyBasicItem(std::u16string_view item) {
  Fields fields(item);
  const uint32_t mask = static_cast<uint32_t>(PolicyNumber(Cut(fields.Next(), kPolicyNumberUnits)));
  const uint32_t days = static_cast<uint32_t>(PolicyNumber(Cut(fields.Next(), kPolicyNumberUnits)));
  SecurityPolicy& p = securityPolicy;
  // Bits only set flags, so a later basic item on the line cannot clear one. The definition age
  // kept is the largest any basic item gives.
  if (mask & kPolicyCheckVirus) p.checkVirus = 1;
  if (mask & kPolicyCheckGuest) p.checkGuest = 1;
  if (mask & kPolicyCheckLoginPsw) p.checkLoginPsw = 1;
  if (mask & kPolicyCheckScreenPsw) p.checkScreenPsw = 1;
  if (mask & kPolicyCheckDesktop) p.checkDesktop = 1;
  if (mask & kPolicyCheckShareDoc) p.checkShareDoc = 1;
  p.maxDefinitionAgeDays = std::max(p.maxDefinitionAgeDays, days);
  return 1;
}

uint32_t ParsePolicyServiceItem(std::u16string_view item) {
  ParseNameItem(item, securityPolicy.requiredServices, securityPolicy.prohibitedServices);
  return 1;
}

uint32_t ParsePolicyProcessItem(std::u16string_view item) {
  ParseNameItem(item, securityPolicy.requiredProcesses, securityPolicy.prohibitedProcesses);
  return 1;
}

uint32_t ParsePolicyFileItem(std::u16string_view item) {
  ParseNameItem(item, securityPolicy.requiredFiles, securityPolicy.prohibitedFiles);
  return 1;
}

uint32_t ParsePolicyRegistryItem(std::u16string_view item) {
  Fields fields(item);
  RegistryRule rule;
  // The fields come in order flag, path, an unused field, kind and expected, as in
  // "4|1|HKEY_USERS\X\V||1|on".
  rule.mustMatch = static_cast<uint32_t>(PolicyNumber(Cut(fields.Next(), kPolicyFlagUnits)));
  rule.path = Name(fields.Next());
  fields.Next();  // the spare field
  rule.kind = Name(fields.Next());
  rule.expected = Name(fields.Next());
  auto& rules = securityPolicy.registryRules;
  rules.present = 1;
  if (rules.rules.size() < kPolicyListEntries) rules.rules.push_back(std::move(rule));
  return 1;
}

uint32_t ParseSecurityPolicyLine(std::u16string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(kItemEnd, at);
    // An item without its ';' is not a whole item: the line ends here.
    if (end == std::u16string_view::npos) break;
    const std::u16string_view item = line.substr(at, end - at);
    // An empty item, as between ";;", has type 0 and is skipped.
    switch (item.empty() ? 0 : item[0]) {
      case u'1': ParsePolicyBasicItem(item); break;
      case u'2': ParsePolicyServiceItem(item); break;
      case u'3': ParsePolicyProcessItem(item); break;
      case u'4': ParsePolicyRegistryItem(item); break;
      case u'5': ParsePolicyFileItem(item); break;
      default: break;  // an unknown item type is skipped
    }
    at = end + 1;
  }
  return 1;
}

uint32_t ProcessSecurityPolicy(std::string_view body, std::span<char> report) {
  checksEnabled = 0;
  periodicEnabled = 0;
  std::u16string text = platform::Utf8ToUtf16(body);
  // The stored text has room for kPolicyTextUnits - 1 units and its terminator: a
  // longer body loses its "</body>" and fails below.
  storedPolicyText.assign(Cut(text, kPolicyTextUnits - 1));
  const size_t end = storedPolicyText.find(kBodyEnd);
  if (end == std::u16string::npos) return 0;
  storedPolicyText.resize(end);
  const std::u16string_view policy = storedPolicyText;
  // A body shorter than five units enables no check and passes.
  if (policy.size() < kShortestPolicy) return 1;
  // "1030\r\n..." gives checks on, periodic off and an interval of 30.
  checksEnabled = policy[0] == u'1' ? 1 : 0;
  periodicEnabled = policy[1] == u'1' ? 1 : 0;
  const size_t lineEnd = policy.find(kLineEnd, 2);
  if (lineEnd == std::u16string_view::npos) return 0;
  recheckInterval = PolicyNumber(Cut(policy.substr(2, lineEnd - 2), kPolicyNumberUnits));
  // With checks off, the interval is still stored but the policy lines are not read.
  if (checksEnabled == 0) return 1;
  return SecurityCheck(report);
}

void ResetSecurityPolicy() {
  // InstallHostCheck also installs this as the session teardown's policy reset.
  securityPolicy = SecurityPolicy{};
  securityCheckResult = SecurityCheckResult{};
}
