#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/text.h"
#include "platform/whole_file.h"

// The file is read whole, changed in memory and written back through a temporary file
// renamed over it, so a crash in the middle never leaves half a settings file. Lines
// that are neither a section header nor "key=value" (comments, blank lines) are kept
// as they are.
namespace platform {
namespace {

std::mutex fileLock;  // one read-modify-write at a time inside the process

struct Entry {
  std::string key;    // empty for a line that holds no key
  std::string value;
  std::string raw;    // the line as read, written back for lines without a key
};

struct Section {
  std::string name;
  std::vector<Entry> entries;
};

struct IniFile {
  bool utf16 = false;
  std::vector<Entry> preamble;  // lines before the first section
  std::vector<Section> sections;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

IniFile Parse(const std::string& bytes) {
  IniFile ini;
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    ini.utf16 = true;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // An odd last byte is half a unit: dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    text = Utf16ToUtf8(units);
  } else {
    text = bytes;
    // A UTF-8 byte-order mark is not part of the first line.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  }

  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = Trim(raw);
    if (!line.empty() && line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name = close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
      ini.sections.push_back(Section{std::string(Trim(name)), {}});
      continue;
    }
    Entry e;
    e.raw = std::string(raw);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq > 0 && line.front() != ';') {
      e.key = std::string(Trim(line.substr(0, eq)));
      e.value = std::string(Trim(line.substr(eq + 1)));
    }
    (ini.sections.empty() ? ini.preamble : ini.sections.back().entries).push_back(std::move(e));
  }
  return ini;
}

IniFile Load(const std::string& path, bool* readOk = nullptr) {
  std::string bytes;
  bool ok = ReadWholeFile(path, bytes);
  if (readOk) *readOk = ok;
  return Parse(bytes);
}

std::string Serialise(const IniFile& ini) {
  std::string text;
  auto put = [&](const Entry& e) {
    text += e.key.empty() ? e.raw : e.key + "=" + e.value;
    text += "\r\n";
  };
  for (const Entry& e : ini.preamble) put(e);
  for (const Section& s : ini.sections) {
    text += "[" + s.name + "]\r\n";
    for (const Entry& e : s.entries) put(e);
  }
  if (!ini.utf16) return text;
  std::u16string units = Utf8ToUtf16(text);
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

bool Store(const IniFile& ini, const std::string& path) {
  return WriteFileAtomically(path, Serialise(ini));
}

Section* FindSection(IniFile& ini, std::string_view name) {
  for (Section& s : ini.sections)
    if (EqualsIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

Entry* FindKey(Section& s, std::string_view key) {
  for (Entry& e : s.entries)
    if (!e.key.empty() && EqualsIgnoreCase(e.key, key)) return &e;
  return nullptr;
}

// At most maxUnits UTF-16 units of text, never half of a surrogate pair.
std::string CutToUnits(const std::string& text, size_t maxUnits) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    size_t need = len == 4 ? 2 : 1;
    if (units + need > maxUnits) break;
    units += need;
    i = std::min(i + len, text.size());
  }
  return text.substr(0, i);
}

}  // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t maxUnits,
                                    const std::string& path) {
  if (maxUnits == 0) return {};
  std::string value(defaultValue);
  {
    std::lock_guard g(fileLock);
    IniFile ini = Load(path);
    if (Section* s = FindSection(ini, section)) {
      if (Entry* e = FindKey(*s, key)) {
        value = e->value;
        // A value in matching double quotes is read without them.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
      }
    }
  }
  return CutToUnits(value, maxUnits - 1);
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path) {
  std::string text = GetPrivateProfileString(section, key, "", 64, path);
  if (text.empty()) return defaultValue;
  long v = ParseLeadingInt(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int WritePrivateProfileString(std::string_view section, std::string_view key,
                              std::string_view value, const std::string& path) {
  if (section.empty() || key.empty()) return 0;
  std::lock_guard g(fileLock);
  // A file that cannot be read is not an empty one: writing over it would lose it.
  bool readOk = false;
  IniFile ini = Load(path, &readOk);
  if (!readOk) return 0;
  Section* s = FindSection(ini, section);
  if (!s) {
    ini.sections.push_back(Section{std::string(section), {}});
    s = &ini.sections.back();
  }
  if (Entry* e = FindKey(*s, key)) {
    e->value = std::string(value);
  } else {
    // New keys go after the section's last key, before trailing blank lines.
    size_t at = s->entries.size();
    while (at > 0 && s->entries[at - 1].key.empty() && Trim(s->entries[at - 1].raw).empty()) --at;
    s->entries.insert(s->entries.begin() + static_cast<long>(at), Entry{std::string(key), std::string(value), {}});
  }
  return Store(ini, path) ? 1 : 0;
}

int DeletePrivateProfileKey(std::string_view section, std::string_view key, const std::string& path) {
  std::lock_guard g(fileLock);
  bool readOk = false;
  IniFile ini = Load(path, &readOk);
  if (!readOk) return 0;
  Section* s = FindSection(ini, section);
  if (!s) return 1;
  size_t before = s->entries.size();
  std::erase_if(s->entries, [&](const Entry& e) { return !e.key.empty() && EqualsIgnoreCase(e.key, key); });
  if (s->entries.size() == before) return 1;
  return Store(ini, path) ? 1 : 0;
}

int DeletePrivateProfileSection(std::string_view section, const std::string& path) {
  std::lock_guard g(fileLock);
  bool readOk = false;
  IniFile ini = Load(path, &readOk);
  if (!readOk) return 0;
  size_t before = ini.sections.size();
  std::erase_if(ini.sections, [&](const Section& s) { return EqualsIgnoreCase(s.name, section); });
  if (ini.sections.size() == before) return 1;
  return Store(ini, path) ? 1 : 0;
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path) {
  std::lock_guard g(fileLock);
  IniFile ini = Load(path);
  std::vector<std::string> names;
  for (const Section& s : ini.sections) names.push_back(s.name);
  return names;
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view section, const std::string& path) {
  std::lock_guard g(fileLock);
  IniFile ini = Load(path);
  std::vector<std::string> keys;
  if (Section* s = FindSection(ini, section))
    for (const Entry& e : s->entries)
      if (!e.key.empty()) keys.push_back(e.key);
  return keys;
}

}  // namespace platform
