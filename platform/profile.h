#pragma once
// Private-profile (INI) files with the semantics the Windows functions have:
// section and key names ignore case, a missing key gives the default, writing
// creates the file, section and key as needed, a key or a whole section can be
// deleted. A file that starts with FF FE is read and kept as UTF-16LE, any other as
// ANSI (UTF-8 here). Values are returned as UTF-8.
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

}  // namespace platform
