/*
 * Looks up local accounts by reading the passwd file under EtcRoot(), preferring an exact name
 * match over a case-blind one, and then attaches the first shadow line that has that account's
 * exact name. Hash decides which password field counts. NetUserGetInfo turns a locked hash, a past
 * expiry or a refusing shell into the disabled flag. NetUserChangePassword only tests the empty
 * password and never writes. LoggedOnUserName and PasswdEntryOfUid map user ids to passwd entries,
 * and when running as root they prefer the sudo or pkexec invoker.
 */
#include "platform/accounts.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidParameter = 87;
constexpr int64_t kSecondsPerDay = 86400;

struct Account {
  std::string name;
  std::string passwdHash;  // the passwd file's second field ("x": see shadow)
  std::string shell;
  bool hasShadow = false;
  std::string shadowHash;
  std::string expiryDays;  // shadow field 8: days since 1970, empty for never
};

// Calls each with every non-blank line that does not start with '#', after stripping one trailing
// '\r'. For example, "root:x:0:0::/root:/bin/sh\r" arrives without the '\r'.
template <typename F>
void ForEachLine(std::string_view text, F each) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    each(line);
  }
}

// The account of that name; *readable false when the passwd file cannot be read.
std::optional<Account> FindAccount(std::string_view name, bool* readable) {
  std::string passwd;
  *readable = ReadWholeFile(EtcRoot() + "/passwd", passwd) && !passwd.empty();
  if (!*readable || name.empty()) return std::nullopt;
  std::optional<Account> exact, caseBlind;
  ForEachLine(passwd, [&](std::string_view line) {
    auto f = SplitFields(line, ':');
    // Lines with fewer than 7 fields are skipped, because field 6 (the shell) is read.
    if (f.size() < 7) return;
    Account a;
    a.name = std::string(f[0]);
    a.passwdHash = std::string(f[1]);
    a.shell = std::string(f[6]);
    if (!exact && a.name == name) exact = a;
    if (!caseBlind && EqualsIgnoreCase(a.name, name)) caseBlind = a;
  });
  std::optional<Account> found = exact ? exact : caseBlind;
  if (!found) return std::nullopt;
  std::string shadow;
  // An unreadable shadow file leaves hasShadow false, so Hash yields nullopt for an "x" account.
  if (ReadWholeFile(EtcRoot() + "/shadow", shadow)) {
    ForEachLine(shadow, [&](std::string_view line) {
      auto f = SplitFields(line, ':');
      // Matches the shadow name against the found account's own spelling, case-sensitively. Only
      // the first matching line is used.
      if (found->hasShadow || f.size() < 2 || f[0] != found->name) return;
      found->hasShadow = true;
      found->shadowHash = std::string(f[1]);
      if (f.size() >= 8) found->expiryDays = std::string(f[7]);
    });
  }
  return found;
}

// The hash that decides: the shadow entry's when the passwd file defers to it.
std::optional<std::string> Hash(const Account& a) {
  // Any passwd field other than "x", the empty field included, is taken as the hash itself.
  if (a.passwdHash != "x") return a.passwdHash;
  if (!a.hasShadow) return std::nullopt;
  return a.shadowHash;
}

bool Locked(const std::string& hash) { return !hash.empty() && hash.front() == '!'; }

bool Expired(const Account& a) {
  if (a.expiryDays.empty()) return false;
  // Days are scaled to seconds since 1970. For example, "19000" gives 1,641,600,000, and the
  // account counts as expired once time() reaches that.
  const int64_t days = ParseLeadingInt(a.expiryDays);
  return days * kSecondsPerDay <= static_cast<int64_t>(std::time(nullptr));
}

bool NoLoginShell(const std::string& shell) {
  for (const char* s : {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false"})
    if (shell == s) return true;
  return false;
}

}  // namespace

uint32_t NetUserGetInfo(std::string_view name, uint32_t* flags) {
  bool readable = false;
  std::optional<Account> a = FindAccount(name, &readable);
  if (!readable) return kAccessDenied;
  if (!a) return NERR_UserNotFound;
  std::optional<std::string> hash = Hash(*a);
  *flags = 0;
  // An unknown hash (no shadow entry) does not disable the account by itself. *flags is written
  // only on this success path.
  if ((hash && Locked(*hash)) || Expired(*a) || NoLoginShell(a->shell)) *flags |= UF_ACCOUNTDISABLE;
  return NERR_Success;
}

uint32_t NetUserChangePassword(std::string_view name, std::string_view oldPassword,
                               std::string_view newPassword) {
  bool readable = false;
  std::optional<Account> a = FindAccount(name, &readable);
  if (!readable) return kAccessDenied;
  if (!a) return NERR_UserNotFound;
  // Only the empty password is tested: nothing else can be checked without the
  // password itself, and nothing is ever changed.
  if (!oldPassword.empty() || !newPassword.empty()) return kInvalidParameter;
  std::optional<std::string> hash = Hash(*a);
  // A missing hash, "*" or a '!' prefix all mean no empty-password test is possible.
  if (!hash || *hash == "*" || Locked(*hash)) return kAccessDenied;
  return hash->empty() ? NERR_Success : kErrorInvalidPassword;
}

std::string LoggedOnUserName() {
  if (::getuid() == 0) {
    // SUDO_USER is returned as it stands, without a passwd lookup.
    if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo) return sudo;
    if (const char* pkexec = std::getenv("PKEXEC_UID"); pkexec && *pkexec) {
      // PKEXEC_UID holds a numeric id, so it is resolved to a name through the passwd file.
      std::optional<PasswdEntry> invoker = PasswdEntryOfUid(static_cast<uint32_t>(ParseLeadingInt(pkexec)));
      if (invoker && !invoker->name.empty()) return invoker->name;
    }
  }
  std::optional<PasswdEntry> own = PasswdEntryOfUid(::getuid());
  return own ? own->name : std::string();
}

std::optional<PasswdEntry> PasswdEntryOfUid(uint32_t uid) {
  std::string passwd;
  if (!ReadWholeFile(EtcRoot() + "/passwd", passwd)) return std::nullopt;
  std::optional<PasswdEntry> found;
  ForEachLine(passwd, [&](std::string_view line) {
    auto f = SplitFields(line, ':');
    // An empty uid field never matches, not even for uid 0. Only the first line with the id is
    // kept.
    if (found || f.size() < 3 || f[2].empty() || static_cast<uint32_t>(ParseLeadingInt(f[2])) != uid) return;
    // A missing gid field gives 0, and a missing home field gives "".
    found = PasswdEntry{std::string(f[0]), uid, f.size() > 3 ? static_cast<uint32_t>(ParseLeadingInt(f[3])) : 0,
                        f.size() > 5 ? std::string(f[5]) : std::string()};
  });
  return found;
}

}  // namespace platform
