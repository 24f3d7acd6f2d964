/*
 * Validates and performs a password change. CheckPasswordEntries first compares the typed fields
 * locally. The gateway's strength level is then fetched and enforced by CheckPasswordPolicy, and
 * only after that is UpdatePassword called. PasswordResultString and PasswordResultEndsDialog turn
 * the result into the window's message and decide whether the window closes.
 */
#include "client/login/password_change.h"

#include "client/core/settings.h"
#include "client/login/sms_and_password.h"
#include "platform/text.h"

namespace {

constexpr size_t kMinLength = 8;
constexpr size_t kMaxLength = 16;
// None of these may appear in a new password: space, &, <, >, double quote, ?, apostrophe,
// backslash and slash.
constexpr std::u16string_view kForbiddenCharacters = u" &<>\"?'\\/";

constexpr uint32_t kStringChanged = 9001;
constexpr uint32_t kStringFailed = 9002;
// 10005 to 10012 follow the results 1 to 8.
constexpr uint32_t kStringFirstRule = 10005;

// Fields longer than kPasswordFieldUnits are compared and sent in their first 32 units only.
std::u16string_view Cut(std::u16string_view field) { return field.substr(0, kPasswordFieldUnits); }

bool ContainsAccount(std::u16string_view password) {
  const std::u16string_view account = platform::FieldText(ClientSettings.account);
  return password.find(account) != std::u16string_view::npos;  // an empty account is found everywhere
}

bool HasCharacterClasses(std::u16string_view password) {
  bool digit = false, lower = false, upper = false;
  for (char16_t c : password) {
    digit |= c >= u'0' && c <= u'9';
    lower |= c >= u'a' && c <= u'z';
    upper |= c >= u'A' && c <= u'Z';
  }
  return digit && lower && upper;
}

}  // namespace

int32_t CheckPasswordPolicy(int32_t level, std::u16string_view password) {
  const size_t length = password.size();
  // Levels 1 and 2 need 8 to 16 units, while level 3 only caps the length at 16.
  const bool lengthOk = length >= kMinLength && length <= kMaxLength;
  switch (level) {
    case 1:
      // For example, "Abcdefg1" passes level 1 unless it contains the account name, but "abcdefg1"
      // fails for lack of an upper-case letter.
      if (!lengthOk || ContainsAccount(password) || !HasCharacterClasses(password)) return PASSWORD_LEVEL1_NOT_MET;
      return 0;
    case 2:
      if (!lengthOk || ContainsAccount(password)) return PASSWORD_LEVEL2_NOT_MET;
      return 0;
    case 3:
      return length <= kMaxLength ? 0 : PASSWORD_LEVEL3_NOT_MET;
    default:
      return PASSWORD_CHANGE_FAILED;
  }
}

int32_t CheckPasswordEntries(std::u16string_view stored, std::u16string_view oldPassword,
                             std::u16string_view newPassword, std::u16string_view confirmation) {
  oldPassword = Cut(oldPassword);
  newPassword = Cut(newPassword);
  confirmation = Cut(confirmation);
  if (oldPassword.empty() || newPassword.empty() || confirmation.empty()) return PASSWORD_EMPTY;
  // With nothing stored, the old password is not compared here and is left to the gateway.
  if (!stored.empty() && oldPassword != stored) return PASSWORD_OLD_WRONG;
  if (newPassword == oldPassword) return PASSWORD_SAME_AS_OLD;
  if (confirmation != newPassword) return PASSWORD_CONFIRM_DIFFERS;
  // Tested last, so a field that also breaks an earlier rule reports that rule instead.
  if (newPassword.find_first_of(kForbiddenCharacters) != std::u16string_view::npos) return PASSWORD_ILLEGAL_CHARACTER;
  return 0;
}

int32_t ChangePassword(std::u16string_view oldPassword, std::u16string_view newPassword,
                       std::u16string_view confirmation) {
  int32_t r = CheckPasswordEntries(platform::FieldText(ClientSettings.password), oldPassword, newPassword,
                                   confirmation);
  if (r != 0) return r;
  const int32_t level = RequestPasswordLevel();
  // A level of 0 stops the change before any policy check or update request is sent.
  if (level == 0) return PASSWORD_CHANGE_FAILED;
  if ((r = CheckPasswordPolicy(level, Cut(newPassword))) != 0) return r;
  // Any nonzero UpdatePassword result is reported as the generic failure.
  return UpdatePassword(Cut(oldPassword), Cut(newPassword)) == 0 ? PASSWORD_CHANGED : PASSWORD_CHANGE_FAILED;
}

uint32_t PasswordResultString(int32_t result) {
  if (result == PASSWORD_CHANGED) return kStringChanged;
  if (result >= PASSWORD_ILLEGAL_CHARACTER && result <= PASSWORD_EMPTY)
    return kStringFirstRule + static_cast<uint32_t>(result - PASSWORD_ILLEGAL_CHARACTER);
  return kStringFailed;
}

bool PasswordResultEndsDialog(int32_t result, int32_t* endCode) {
  // For the local results 1 to 8, endCode is left untouched.
  if (result >= PASSWORD_ILLEGAL_CHARACTER && result <= PASSWORD_EMPTY) return false;
  *endCode = result == PASSWORD_CHANGED ? 0 : -1;
  return true;
}
