#pragma once
// The registry store: keys addressed by hive and backslash path, names compared
// ignoring case, typed values, enumeration by index. Persistent under the state root;
// every write is atomic (temporary file + rename) and serialised between processes by
// a lock no other user can hold; a write whose lock is not had in time fails (5).
// Results are Windows error numbers: 0 success, 2 not found, 87 bad parameter, ...
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The predefined keys. The last four have no content on this system unless a store
// was seeded for them: opening a key under them fails as it does for a missing key.
enum class Hive {
  LocalMachine,
  CurrentUser,
  ClassesRoot,
  Users,
  CurrentConfig,
  DynData,
  PerformanceData,
  PerformanceNlsText,
  PerformanceText,
};

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorMoreData = 234;
constexpr int kErrorNoMoreItems = 259;

struct RegValue {
  uint32_t type = REG_SZ;
  std::vector<uint8_t> data;  // raw bytes as stored
};

bool RegKeyExists(Hive hive, std::string_view path);
int RegCreateKey(Hive hive, std::string_view path);          // creates parents too
int RegDeleteKey(Hive hive, std::string_view path);          // deletes the whole tree
int RegSetValue(Hive hive, std::string_view path, std::string_view name, uint32_t type,
                std::span<const uint8_t> data);                // creates the key
int RegDeleteValue(Hive hive, std::string_view path, std::string_view name);
std::optional<RegValue> RegGetValue(Hive hive, std::string_view path, std::string_view name);

// Typed helpers. Narrow texts are stored as their bytes; REG_SZ written by the
// TCP/IP code carries no terminating zero, readers strip trailing zeros.
int RegSetString(Hive hive, std::string_view path, std::string_view name, std::string_view text);
int RegSetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value);
int RegSetMultiString(Hive hive, std::string_view path, std::string_view name,
                      const std::vector<std::string>& texts);
std::optional<std::string> RegGetString(Hive hive, std::string_view path, std::string_view name);
std::optional<uint32_t> RegGetDword(Hive hive, std::string_view path, std::string_view name);
std::optional<std::vector<std::string>> RegGetMultiString(Hive hive, std::string_view path,
                                                          std::string_view name);

// Enumeration by index, as RegEnumKeyEx / RegEnumValue: kErrorNoMoreItems past the end.
int RegEnumKey(Hive hive, std::string_view path, uint32_t index, std::string& name);
int RegEnumValue(Hive hive, std::string_view path, uint32_t index, std::string& name);
std::vector<std::string> RegSubkeys(Hive hive, std::string_view path);
std::vector<std::string> RegValueNames(Hive hive, std::string_view path);

}  // namespace platform
