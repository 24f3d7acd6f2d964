#include "platform/profile.h"

#include <climits>
#include <mutex>

#include "platform/lock_file.h"
#include "platform/text.h"
#include "platform/whole_file.h"

// The file is read whole, changed in memory and written back through a temporary file
// renamed over it, so a crash in the middle never leaves half a settings file. Lines
// that are neither a section header nor "key=value" (comments, blank lines) are kept
// as they are.
namespace platform {
namespace {

// Settings files hold passwords: owner-only after every write, also when the file was
// once readable by others. ("dns.ini" holds no secret, but nothing but the client
// reads it either.)
constexpr unsigned kProfileFileMode = 0600;

// Threads of this process, one read-modify-write at a time. Readers need no lock: a
// file is only ever replaced whole.
std::mutex fileLock;

// Serialises read-modify-write cycles of every profile file of one folder across the
// programs' processes (a lock no other user can hold, lock_file.h), and the threads of
// this one. An edit that cannot take it in time writes nothing.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) : guard_(fileLock) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    lock_.TakeForFolder("profile", folder, kLockWaitMs);
  }
  bool held() const { return lock_.held(); }

 private:
  std::lock_guard<std::mutex> guard_;
  LockFile lock_;
};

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
  bool utf8Bom = false;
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
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      text.erase(0, 3);
      ini.utf8Bom = true;
    }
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
  if (!ini.utf16) {
    if (ini.utf8Bom) return "\xEF\xBB\xBF" + text;
    // A plain file whose first line now starts with FF FE (its leading blanks were
    // trimmed from a key) would read as UTF-16 from then on: a blank keeps it plain.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE)
      return " " + text;
    return text;
  }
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
  return WritePrivateFileAtomically(path, Serialise(ini), kProfileFileMode);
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

}  // namespace

struct ProfileText::Parsed {
  IniFile ini;
};

ProfileText::ProfileText(const std::string& bytes) : parsed_(std::make_unique<Parsed>(Parsed{Parse(bytes)})) {}
ProfileText::~ProfileText() = default;

std::vector<std::string> ProfileText::SectionNames() const {
  std::vector<std::string> names;
  for (const Section& s : parsed_->ini.sections) names.push_back(s.name);
  return names;
}

std::string ProfileText::String(std::string_view section, std::string_view key, std::string_view defaultValue,
                                size_t maxUnits) const {
  if (maxUnits == 0) return {};
  std::string value(defaultValue);
  if (Section* s = FindSection(parsed_->ini, section)) {
    if (Entry* e = FindKey(*s, key)) {
      value = e->value;
      // A value in matching double quotes is read without them.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    }
  }
  return std::string(CutToUtf16Units(value, maxUnits - 1));
}

int ProfileText::Int(std::string_view section, std::string_view key, int defaultValue) const {
  std::string text = String(section, key, "", 64);
  if (text.empty()) return defaultValue;
  long v = ParseLeadingInt(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

namespace {

ProfileText ReadProfileText(const std::string& path) {
  std::string bytes;
  ReadWholeFile(path, bytes);
  return ProfileText(bytes);
}

}  // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t maxUnits,
                                    const std::string& path) {
  if (maxUnits == 0) return {};
  return ReadProfileText(path).String(section, key, defaultValue, maxUnits);
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                         const std::string& path) {
  return ReadProfileText(path).Int(section, key, defaultValue);
}

int WritePrivateProfileString(std::string_view section, std::string_view key,
                              std::string_view value, const std::string& path) {
  if (section.empty() || key.empty()) return 0;
  ProfileEdit edit(path);
  edit.Write(section, key, value);
  return edit.Commit() ? 1 : 0;
}

int DeletePrivateProfileKey(std::string_view section, std::string_view key, const std::string& path) {
  ProfileEdit edit(path);
  edit.DeleteKey(section, key);
  return edit.Commit() ? 1 : 0;
}

int DeletePrivateProfileSection(std::string_view section, const std::string& path) {
  ProfileEdit edit(path);
  edit.DeleteSection(section);
  return edit.Commit() ? 1 : 0;
}

std::vector<std::string> GetPrivateProfileSectionNames(const std::string& path) {
  return ReadProfileText(path).SectionNames();
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view section, const std::string& path) {
  IniFile ini = Load(path);
  std::vector<std::string> keys;
  if (Section* s = FindSection(ini, section))
    for (const Entry& e : s->entries)
      if (!e.key.empty()) keys.push_back(e.key);
  return keys;
}

struct ProfileEdit::State {
  explicit State(const std::string& p) : lock(p), path(p) { ini = Load(path, &readOk); }
  FolderLock lock;
  std::string path;
  IniFile ini;
  bool readOk = false;
  bool changed = false;
};

ProfileEdit::ProfileEdit(const std::string& path) : state_(std::make_unique<State>(path)) {}

ProfileEdit::~ProfileEdit() = default;

void ProfileEdit::Write(std::string_view section, std::string_view key, std::string_view value) {
  if (section.empty() || key.empty()) return;
  IniFile& ini = state_->ini;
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
  state_->changed = true;
}

void ProfileEdit::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = FindSection(state_->ini, section);
  if (!s) return;
  const size_t erased =
      std::erase_if(s->entries, [&](const Entry& e) { return !e.key.empty() && EqualsIgnoreCase(e.key, key); });
  state_->changed |= erased != 0;
}

void ProfileEdit::DeleteSection(std::string_view section) {
  const size_t erased =
      std::erase_if(state_->ini.sections, [&](const Section& s) { return EqualsIgnoreCase(s.name, section); });
  state_->changed |= erased != 0;
}

bool ProfileEdit::Commit() {
  // A file that cannot be read is not an empty one: writing over it would lose it.
  if (!state_->readOk) return false;
  if (!state_->changed) return true;
  if (!state_->lock.held()) return false;
  if (!Store(state_->ini, state_->path)) return false;
  state_->changed = false;
  return true;
}

}  // namespace platform
