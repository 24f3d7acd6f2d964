#pragma once
// The change of password the gateway may ask for after the account step: the checks of
// the entries made before anything is sent, the gateway's strength rules, and the
// change itself. The change-password window runs ChangePassword on a worker thread and
// shows the result's text.
#include <cstdint>
#include <string_view>

// Results of a change (the window's message for each: PasswordResultString).
enum PasswordChangeResult : int32_t {
  PASSWORD_CHANGED = 0,
  PASSWORD_ILLEGAL_CHARACTER = 1,
  PASSWORD_LEVEL1_NOT_MET = 2,
  PASSWORD_LEVEL2_NOT_MET = 3,
  PASSWORD_LEVEL3_NOT_MET = 4,
  PASSWORD_OLD_WRONG = 5,
  PASSWORD_SAME_AS_OLD = 6,
  PASSWORD_CONFIRM_DIFFERS = 7,
  PASSWORD_EMPTY = 8,
  PASSWORD_CHANGE_FAILED = -1,
};

// Each field is read cut to this many UTF-16 units.
constexpr size_t kPasswordFieldUnits = 32;

// 0 when the new password meets the gateway's strength level (1 to 3), else the
// level's result (2, 3, 4); -1 for a level that names no rule. The account name is
// that of ClientSettings; an empty one counts as contained in every password.
int32_t CheckPasswordPolicy(int32_t level, std::u16string_view password);

// The checks made before the gateway is asked, in their order: an empty field (old,
// new, confirmation) 8; an old password other than the stored one (when one is
// stored) 5; new equal to old 6; confirmation differing 7; a forbidden character in
// the new password 1; else 0. Fields are taken cut to kPasswordFieldUnits.
int32_t CheckPasswordEntries(std::u16string_view stored, std::u16string_view oldPassword,
                             std::u16string_view newPassword, std::u16string_view confirmation);

// The whole change: the entries against ClientSettings.password, the gateway's level,
// the policy, then the change request. One of PasswordChangeResult.
int32_t ChangePassword(std::u16string_view oldPassword, std::u16string_view newPassword,
                       std::u16string_view confirmation);

// The string of a result: 9001 changed, 10005 to 10012 for the local rules, 9002 for
// anything else.
uint32_t PasswordResultString(int32_t result);
// Whether a result closes the window, and with which end code (0 changed, -1 failed);
// the local rules leave it open for another try.
bool PasswordResultEndsDialog(int32_t result, int32_t* endCode);
