#pragma once
// Private-profile (INI) files with the semantics the Windows functions have:
// section and key names ignore case, a missing key gives the default, writing
// creates the file, section and key as needed, a key or a whole section can be
// deleted. A file that starts with FF FE is read and kept as UTF-16LE, any other as
// ANSI (UTF-8 here); a write never changes a file's encoding. Values are returned as
// UTF-8. Every write leaves the file owner-only: the settings file holds passwords.
//
// Every change is a read-modify-write of the whole file under a lock that the programs'
// other processes honour too and no other user can hold (lock_file.h), replacing the file
// atomically. A change whose lock is not had within a bounded wait fails.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// GetPrivateProfileString: at most maxUnits - 1 UTF-16 units of the value are returned.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t maxUnits,
                                    const std::string& path);
// GetPrivateProfileInt: leading decimal digits, else the default when the key is
// missing, 0 when it holds no digits.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path);
// WritePrivateProfileString with a value: 1 success, 0 failure.
int WritePrivateProfileString(std::string_view section, std::string_view key,
                              std::string_view value, const std::string& path);
// WritePrivateProfileString with a null value / a null key.
int DeletePrivateProfileKey(std::string_view section, std::string_view key, const std::string& path);
int DeletePrivateProfileSection(std::string_view section, const std::string& path);
std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path);
std::vector<std::string> GetPrivateProfileKeys(std::string_view section, const std::string& path);

// A profile file's bytes that the caller read itself (a file of another user's, read
// with the care that calls for), read by the same rules as the functions above.
class ProfileText {
 public:
  explicit ProfileText(const std::string& bytes);
  ~ProfileText();
  ProfileText(ProfileText&&) = default;
  std::vector<std::string> SectionNames() const;
  std::string String(std::string_view section, std::string_view key, std::string_view defaultValue,
                     size_t maxUnits) const;
  int Int(std::string_view section, std::string_view key, int defaultValue) const;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

// Several changes to one file as one replacement: the file is read once when the edit
// starts, under the lock, which is held until the edit ends; Commit writes it back.
// A crash before Commit leaves the file as it was, one after it all the changes.
class ProfileEdit {
 public:
  explicit ProfileEdit(const std::string& path);
  ~ProfileEdit();
  ProfileEdit(const ProfileEdit&) = delete;
  ProfileEdit& operator=(const ProfileEdit&) = delete;

  // The same changes as the functions above, in memory. Empty names are ignored.
  void Write(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void DeleteSection(std::string_view section);
  // true when the file was written, or nothing changed; false when it could not be
  // read when the edit started (it is left alone then), its lock was not had, or it
  // could not be written.
  bool Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
