#pragma once
// Local accounts from the passwd and shadow files under the etc root: the two
// questions the host check asks of the system's user management. Names compare
// without regard to letter case, as the system's account names do; an exact match
// wins over a case-blind one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t UF_ACCOUNTDISABLE = 0x2;
constexpr uint32_t NERR_Success = 0;
constexpr uint32_t NERR_UserNotFound = 2221;
constexpr uint32_t kErrorInvalidPassword = 86;

// The account's flags (level 23 of the system's user query, reduced to what is read).
// An account is disabled when its password is locked ('!' in front of the shadow
// hash), its expiry date has passed, or its login shell refuses logins (nologin,
// false). NERR_UserNotFound when no account has that name, kErrorAccessDenied-like
// errors (5) when the files cannot be read.
uint32_t NetUserGetInfo(std::string_view name, uint32_t* flags);

// The password test with an empty old and an empty new password (other passwords:
// 87); nothing is ever written. kErrorInvalidPassword when the account has a password
// (the empty one does not match), NERR_Success when its password is empty,
// NERR_UserNotFound, or 5 when the password cannot be tested (locked, "*", unreadable
// shadow entry).
uint32_t NetUserChangePassword(std::string_view name, std::string_view oldPassword,
                               std::string_view newPassword);

// The user the session belongs to: the one who started the client through sudo or
// pkexec when it runs as root that way, else the owner of the process. Empty when
// that user has no passwd entry.
std::string LoggedOnUserName();

// The first entry of the passwd file under the etc root with that user id.
struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};
std::optional<PasswdEntry> PasswdEntryOfUid(uint32_t uid);

}  // namespace platform
