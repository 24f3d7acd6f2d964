/*
 * Gives the programs a registry-like store of keys and typed values kept as one text file per
 * hive. A hive is loaded into a map from lower-cased key path to Key and, for changes, written
 * back whole. Every query loads the file afresh and takes no lock. Every change goes through
 * Modify, which takes WriteLock, loads, applies a lambda to the map and saves only when that
 * lambda reports success and a change. The typed setters and getters only encode or decode bytes
 * around RegSetValue and RegGetValue.
 */
#include "platform/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/whole_file.h"

// Each hive is one text file under <state root>/registry, rewritten whole on every
// change: the new content goes to a temporary file that is renamed over the old one,
// so a reader (or a crash) only ever sees a whole store. Writers hold the hive's write
// lock, which serialises threads and processes alike.
//
// File format, one record per line, names escaped with %XX for bytes outside
// printable ASCII and for '%' and blanks:
//   K <key path>
//   V <value name> <type> <hex bytes>     (belongs to the last K line)
namespace platform {
namespace {

// path keeps the spelling the key was first stored with, and RegEnumKey reports it. RegEnumValue's
// index follows the order of values.
struct Key {
  std::string path;  // original case, backslash separated, no leading or trailing '\'
  std::vector<std::pair<std::string, RegValue>> values;  // in creation order
};

// Keys by lower-cased path: names compare ignoring case, enumeration is alphabetical.
using Store = std::map<std::string, Key>;

// Serialises this process's writers before WriteLock takes the file lock.
std::mutex processLock;

// Lower-cases ASCII letters only; other bytes, UTF-8 included, must match exactly.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Drops leading backslashes, collapses runs of them and drops trailing ones: "\Software\\Foo\"
// becomes "Software\Foo". The empty result stands for the hive's own key.
std::string NormalisePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// The name is both the store file's stem and part of its lock name, so two hives never share
// either.
const char* HiveName(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::Users: return "HKEY_USERS";
    case Hive::CurrentConfig: return "HKEY_CURRENT_CONFIG";
    case Hive::DynData: return "HKEY_DYN_DATA";
    case Hive::PerformanceData: return "HKEY_PERFORMANCE_DATA";
    case Hive::PerformanceNlsText: return "HKEY_PERFORMANCE_NLSTEXT";
    case Hive::PerformanceText: return "HKEY_PERFORMANCE_TEXT";
  }
  return "HKEY_UNKNOWN";
}

std::string Folder() { return StateRoot() + "/registry"; }
std::string StorePath(Hive hive) { return Folder() + "/" + HiveName(hive) + ".reg"; }

// Blanks are escaped too, so a name never splits a record's fields: "My Key" is written as
// "My%20Key". A '%' becomes "%25", so a lone '%' can only mean the empty name.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fails on a '%' without two hex digits after it, such as a trailing "%4". Parse then skips the
// line.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits off the next blank-separated field of line.
std::string_view NextField(std::string_view& line) {
  size_t sp = line.find(' ');
  std::string_view field = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  return field;
}

// A damaged line is skipped; the rest of the store stays readable.
Store Parse(std::string_view text) {
  Store store;
  Key* current = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() < 2 || line[1] != ' ') continue;
    char kind = line[0];
    line.remove_prefix(2);
    if (kind == 'K') {
      std::string path;
      if (!Unescape(NextField(line), path)) { current = nullptr; continue; }
      path = NormalisePath(path);
      Key& k = store[Lower(path)];
      k.path = path;
      current = &k;
    } else if (kind == 'V' && current) {
      std::string name;
      std::string_view nameField = NextField(line);
      // A lone '%' stands for the empty name (the key's default value).
      if (nameField != "%" && !Unescape(nameField, name)) continue;
      std::string_view typeText = NextField(line);
      std::string_view hexText = NextField(line);
      // An empty hex field is kept: Serialise writes "V name 4 " for empty data, and NextField
      // yields "" for it.
      if (typeText.empty() || hexText.size() % 2 != 0) continue;
      RegValue v;
      v.type = static_cast<uint32_t>(ParseLeadingInt(typeText));
      bool ok = true;
      v.data.reserve(hexText.size() / 2);
      for (size_t i = 0; i + 1 < hexText.size(); i += 2) {
        int hi = HexDigit(hexText[i]), lo = HexDigit(hexText[i + 1]);
        if (hi < 0 || lo < 0) { ok = false; break; }
        v.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      if (!ok) continue;
      current->values.emplace_back(std::move(name), std::move(v));
    }
  }
  return store;
}

// The map's order writes keys sorted by lower-cased path; Parse does not need parents before
// children.
std::string Serialise(const Store& store) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& [lower, key] : store) {
    (void)lower;
    out += "K " + Escape(key.path) + "\n";
    for (const auto& [name, v] : key.values) {
      out += "V " + (name.empty() ? std::string("%") : Escape(name)) + " " +
             std::to_string(v.type) + " ";
      for (uint8_t b : v.data) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
      }
      out += "\n";
    }
  }
  return out;
}

// Queries pass no readOk and get whatever Parse makes of text; only Modify refuses to go on after
// a failed read.
Store Load(Hive hive, bool* readOk = nullptr) {
  std::string text;
  bool ok = ReadWholeFile(StorePath(hive), text);
  if (readOk) *readOk = ok;
  return Parse(text);
}

// Holds the write lock of a hive for its lifetime: across the programs' processes (a
// lock no other user can hold, lock_file.h) and the threads of this one.
class WriteLock {
 public:
  // guard_ is declared before lock_, so the mutex is held before the file lock is tried. When the
  // folder cannot be made, no lock is taken and held() stays false.
  explicit WriteLock(Hive hive) : guard_(processLock) {
    if (MakeFolders(Folder())) lock_.TakeForFolder(std::string("registry.") + HiveName(hive), Folder(), kLockWaitMs);
  }
  bool held() const { return lock_.held(); }

 private:
  std::lock_guard<std::mutex> guard_;
  LockFile lock_;
};

// Written through WriteFileAtomically, so a concurrent query loads either the old store or the new
// one.
bool Save(Hive hive, const Store& store) { return WriteFileAtomically(StorePath(hive), Serialise(store)); }

// Runs change on the hive under the write lock and stores the result when change
// asks for it (returns kErrorSuccess and sets *dirty).
template <typename F>
int Modify(Hive hive, F change) {
  WriteLock lock(hive);
  if (!lock.held()) return kErrorAccessDenied;
  // A store that cannot be read is not an empty one: saving over it would lose it.
  bool readOk = false;
  Store store = Load(hive, &readOk);
  if (!readOk) return kErrorAccessDenied;
  bool dirty = false;
  // A change that returns an error is never saved, even if it set dirty.
  int rc = change(store, dirty);
  if (rc == kErrorSuccess && dirty && !Save(hive, store)) return kErrorAccessDenied;
  return rc;
}

// For "A\B\C" it adds "A", "A\B" and "A\B\C" as needed. Keys that already exist keep their stored
// spelling.
void CreateWithParents(Store& store, const std::string& path) {
  size_t pos = 0;
  while (true) {
    size_t next = path.find('\\', pos);
    std::string prefix = path.substr(0, next);
    std::string lower = Lower(prefix);
    auto it = store.find(lower);
    if (it == store.end()) store[lower].path = prefix;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

// An empty parent matches top-level keys. With parent "a", "a\b" matches; "a\b\c" and "ab" do not.
bool IsChild(const std::string& parentLower, const std::string& childLower) {
  if (parentLower.empty()) return !childLower.empty() && childLower.find('\\') == std::string::npos;
  return childLower.size() > parentLower.size() + 1 &&
         childLower.compare(0, parentLower.size(), parentLower) == 0 &&
         childLower[parentLower.size()] == '\\' &&
         childLower.find('\\', parentLower.size() + 1) == std::string::npos;
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::pair<std::string, RegValue>>::iterator FindValue(Key& key, std::string_view name) {
  return std::find_if(key.values.begin(), key.values.end(),
                      [&](const auto& v) { return EqualsIgnoreCase(v.first, name); });
}

std::string StripTrailingZeros(const std::vector<uint8_t>& data) {
  size_t n = data.size();
  while (n > 0 && data[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(data.data()), n);
}

}  // namespace

bool RegKeyExists(Hive hive, std::string_view path) {
  std::string p = NormalisePath(path);
  if (p.empty()) return true;
  Store store = Load(hive);
  return store.count(Lower(p)) != 0;
}

int RegCreateKey(Hive hive, std::string_view path) {
  std::string p = NormalisePath(path);
  if (p.empty()) return kErrorSuccess;
  return Modify(hive, [&](Store& store, bool& dirty) {
    if (store.count(Lower(p)) == 0) {
      CreateWithParents(store, p);
      dirty = true;
    }
    return kErrorSuccess;
  });
}

int RegDeleteKey(Hive hive, std::string_view path) {
  std::string p = NormalisePath(path);
  // The hive's own key cannot be deleted.
  if (p.empty()) return kErrorInvalidParameter;
  std::string lower = Lower(p);
  return Modify(hive, [&](Store& store, bool& dirty) {
    auto it = store.find(lower);
    if (it == store.end()) return kErrorFileNotFound;
    // The trailing backslash keeps the subtree exact: deleting "a\b" removes "a\b\c" but not
    // "a\bc".
    std::string prefix = lower + "\\";
    for (auto i = store.begin(); i != store.end();) {
      if (i->first == lower || i->first.compare(0, prefix.size(), prefix) == 0)
        i = store.erase(i);
      else
        ++i;
    }
    dirty = true;
    return kErrorSuccess;
  });
}

int RegSetValue(Hive hive, std::string_view path, std::string_view name, uint32_t type,
                std::span<const uint8_t> data) {
  // An empty path is the hive's own key, which holds values too.
  std::string p = NormalisePath(path);
  return Modify(hive, [&](Store& store, bool& dirty) {
    if (!p.empty()) CreateWithParents(store, p);
    // For an empty path this makes the hive's own entry under "", which CreateWithParents is not
    // asked to make.
    Key& key = store[Lower(p)];
    RegValue v;
    v.type = type;
    v.data.assign(data.begin(), data.end());
    // The name matches ignoring case. On a match only the value is replaced, so the stored name
    // keeps its first spelling.
    auto it = FindValue(key, name);
    if (it != key.values.end())
      it->second = std::move(v);
    else
      key.values.emplace_back(std::string(name), std::move(v));
    dirty = true;
    return kErrorSuccess;
  });
}

int RegDeleteValue(Hive hive, std::string_view path, std::string_view name) {
  std::string lower = Lower(NormalisePath(path));
  return Modify(hive, [&](Store& store, bool& dirty) {
    auto k = store.find(lower);
    if (k == store.end()) return kErrorFileNotFound;
    auto it = FindValue(k->second, name);
    if (it == k->second.values.end()) return kErrorFileNotFound;
    k->second.values.erase(it);
    dirty = true;
    return kErrorSuccess;
  });
}

// Takes no lock: it relies on the atomic replacement to see a whole store.
std::optional<RegValue> RegGetValue(Hive hive, std::string_view path, std::string_view name) {
  Store store = Load(hive);
  auto k = store.find(Lower(NormalisePath(path)));
  if (k == store.end()) return std::nullopt;
  auto it = FindValue(k->second, name);
  if (it == k->second.values.end()) return std::nullopt;
  return it->second;
}

// No terminating zero is stored; RegGetString strips trailing zeros either way.
int RegSetString(Hive hive, std::string_view path, std::string_view name, std::string_view text) {
  auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  return RegSetValue(hive, path, name, REG_SZ, {bytes, text.size()});
}

// Little-endian: 0x12345678 is stored as 78 56 34 12, and RegGetDword reassembles it in that
// order.
int RegSetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegSetValue(hive, path, name, REG_DWORD, bytes);
}

// {"a", "bc"} becomes 61 00 62 63 00 00: each text ends with a zero, and one more zero ends the
// list.
int RegSetMultiString(Hive hive, std::string_view path, std::string_view name,
                      const std::vector<std::string>& texts) {
  std::vector<uint8_t> data;
  for (const std::string& t : texts) {
    data.insert(data.end(), t.begin(), t.end());
    data.push_back(0);
  }
  data.push_back(0);
  return RegSetValue(hive, path, name, REG_MULTI_SZ, data);
}

std::optional<std::string> RegGetString(Hive hive, std::string_view path, std::string_view name) {
  auto v = RegGetValue(hive, path, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  return StripTrailingZeros(v->data);
}

std::optional<uint32_t> RegGetDword(Hive hive, std::string_view path, std::string_view name) {
  auto v = RegGetValue(hive, path, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(v->data[0]) | static_cast<uint32_t>(v->data[1]) << 8 |
         static_cast<uint32_t>(v->data[2]) << 16 | static_cast<uint32_t>(v->data[3]) << 24;
}

// Because an empty text ends the list, {"a", "", "b"} written by RegSetMultiString reads back as
// {"a"}.
std::optional<std::vector<std::string>> RegGetMultiString(Hive hive, std::string_view path,
                                                          std::string_view name) {
  auto v = RegGetValue(hive, path, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::string> texts;
  std::string cur;
  for (uint8_t b : v->data) {
    if (b != 0) {
      cur.push_back(static_cast<char>(b));
      continue;
    }
    if (cur.empty()) break;  // the empty text ends the list
    texts.push_back(std::move(cur));
    cur.clear();
  }
  if (!cur.empty()) texts.push_back(std::move(cur));  // a list missing its last zero
  return texts;
}

// An empty path lists top-level keys without needing a stored root entry. The index counts in
// lower-cased path order. Each call reloads the store, so a change between calls shifts the
// indices.
int RegEnumKey(Hive hive, std::string_view path, uint32_t index, std::string& name) {
  std::vector<std::string> keys;
  std::string p = NormalisePath(path);
  Store store = Load(hive);
  std::string lower = Lower(p);
  if (!p.empty() && store.count(lower) == 0) return kErrorFileNotFound;
  for (const auto& [k, key] : store)
    if (IsChild(lower, k)) keys.push_back(LastComponent(key.path));
  if (index >= keys.size()) return kErrorNoMoreItems;
  name = keys[index];
  return kErrorSuccess;
}

// Indexes values in the order they were first set; deleting a value shifts the later ones down.
int RegEnumValue(Hive hive, std::string_view path, uint32_t index, std::string& name) {
  Store store = Load(hive);
  auto k = store.find(Lower(NormalisePath(path)));
  if (k == store.end()) return kErrorFileNotFound;
  if (index >= k->second.values.size()) return kErrorNoMoreItems;
  name = k->second.values[index].first;
  return kErrorSuccess;
}

// Unlike RegEnumKey it does not check that the key exists: a missing key gives an empty list.
std::vector<std::string> RegSubkeys(Hive hive, std::string_view path) {
  std::vector<std::string> keys;
  std::string lower = Lower(NormalisePath(path));
  Store store = Load(hive);
  for (const auto& [k, key] : store)
    if (IsChild(lower, k)) keys.push_back(LastComponent(key.path));
  return keys;
}

// Names keep their stored spelling; the empty name stands for the key's default value.
std::vector<std::string> RegValueNames(Hive hive, std::string_view path) {
  std::vector<std::string> names;
  Store store = Load(hive);
  auto k = store.find(Lower(NormalisePath(path)));
  if (k == store.end()) return names;
  for (const auto& v : k->second.values) names.push_back(v.first);
  return names;
}

}  // namespace platform
