#pragma once
// The gateway's host security policy: the text of the policy reply, its switches for
// the checks and the periodic re-check, and one parsed policy line at a time.
//
// The text is made of lines ended by "\r\n" and is cut at "</body>": line 1 holds two
// switch characters and the re-check interval, line 2 the device word, every later
// line one alternative set of requirements, a run of items "T|field|...|;" of the
// types 1 basic checks, 2 service, 3 process, 4 registry value, 5 file.
//
// Everything here runs on the tunnel supervisor thread only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Limits of the policy, in UTF-16 units as the gateway counts them.
constexpr size_t kPolicyTextUnits = 20480;       // the stored text, its terminator included
constexpr size_t kPolicyListEntries = 256;       // names per list, rules
constexpr size_t kPolicyNameUnits = 255;         // a name, path, kind or expected text
constexpr size_t kPolicyNumberUnits = 31;        // interval, device word, mask, days
constexpr size_t kPolicyFlagUnits = 7;           // an item's flag
constexpr size_t kSecurityReportBytes = 4096;    // the report for the gateway

// Bits of a type-1 item's mask.
constexpr uint32_t kPolicyCheckVirus = 0x1;
constexpr uint32_t kPolicyCheckGuest = 0x2;
constexpr uint32_t kPolicyCheckLoginPsw = 0x4;
constexpr uint32_t kPolicyCheckScreenPsw = 0x8;
constexpr uint32_t kPolicyCheckDesktop = 0x10;
constexpr uint32_t kPolicyCheckShareDoc = 0x20;

struct PolicyNameList {
  uint32_t present = 0;            // an item of this list was read
  std::vector<std::string> names;  // in text order, at most kPolicyListEntries
  uint32_t count() const { return static_cast<uint32_t>(names.size()); }
};

struct RegistryRule {
  std::string path;      // ROOT\subkey\value
  std::string kind;      // "0" a 32-bit number, "1" a text
  std::string expected;
  uint32_t mustMatch = 0;  // not 0: must match; 0: must not match
};

struct SecurityPolicy {
  uint32_t deviceMask = 0;  // wanted state of the device classes (bit set: enabled)
  uint32_t checkVirus = 0;
  uint32_t maxDefinitionAgeDays = 0;
  uint32_t checkGuest = 0;
  uint32_t checkLoginPsw = 0;
  uint32_t checkScreenPsw = 0;
  uint32_t checkDesktop = 0;
  uint32_t checkShareDoc = 0;
  PolicyNameList requiredServices, prohibitedServices;
  PolicyNameList requiredProcesses, prohibitedProcesses;
  struct {
    uint32_t present = 0;
    std::vector<RegistryRule> rules;  // at most kPolicyListEntries
  } registryRules;
  PolicyNameList requiredFiles, prohibitedFiles;
};

// The policy line being checked (emptied before each line).
extern SecurityPolicy securityPolicy;

// Switches of the latest policy.
extern uint32_t checksEnabled;
extern uint32_t periodicEnabled;
extern int32_t recheckInterval;  // seconds; the session compares it unsigned

// The stored policy text (UTF-16, cut at "</body>"), read again by every re-check.
extern std::u16string storedPolicyText;

// body: the text after "<body>" of the policy reply (UTF-8). report receives the
// result mask text when the checks run. 1 when the host passes or nothing is checked;
// 0 when the policy is malformed or the checks failed.
uint32_t ProcessSecurityPolicy(std::string_view body, std::span<char> report);

// Parses one policy line (without its "\r\n") into securityPolicy; 1.
uint32_t ParseSecurityPolicyLine(std::u16string_view line);

// One item each; item starts at its type digit and ends before its ';'.
uint32_t ParsePolicyBasicItem(std::u16string_view item);
uint32_t ParsePolicyServiceItem(std::u16string_view item);
uint32_t ParsePolicyProcessItem(std::u16string_view item);
uint32_t ParsePolicyRegistryItem(std::u16string_view item);
uint32_t ParsePolicyFileItem(std::u16string_view item);

// Empties deviceMask, the policy and the check results; switches and text stay.
void ResetSecurityPolicy();

// Windows-style atoi over UTF-16 units: leading blanks, a sign, digits; no digits 0;
// values beyond 32 bits are held at the nearest end.
int32_t PolicyNumber(std::u16string_view text);
