#include "client/core/settings.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "client/core/base64.h"
#include "client/core/log.h"
#include "platform/autostart_entry.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"

ClientSettingsRecord ClientSettings{};
ClientSettingsRecord settingsSnapshot{};
std::map<int32_t, ServerProfile> serverProfiles;
bool serverProfilesLoaded = false;

namespace {

constexpr size_t kHostReadUnits = 270;        // 269 units and the zero
constexpr size_t kCredentialReadUnits = 540;  // 539 units and the zero
constexpr size_t kNumberReadUnits = 32;
constexpr size_t kEncodedPasswordUnits = 540;

constexpr const char* kPreferences = "PreferencesSetting";
constexpr const char* kCleanTraces = "ClenTraces";
constexpr const char* kOldServer = "VpnConnect";
constexpr const char* kOldAccount = "AccountAuth";

std::string ProfileSection(int slot) {
  char name[32];
  std::snprintf(name, sizeof name, "VpnUser%d", slot);
  return name;
}

std::string Number(long v) { return std::to_string(v); }

uint32_t ReadUnsigned(const char* section, const char* key, uint32_t dflt, const std::string& path) {
  std::string text = platform::GetPrivateProfileString(section, key, "", kNumberReadUnits, path);
  if (text.empty()) return dflt;
  return static_cast<uint32_t>(platform::ParseLeadingInt(text));
}

void ReadHost(std::span<char> field, const char* section, const std::string& path) {
  platform::CopyText(field, platform::GetPrivateProfileString(section, "Hostname", "", kHostReadUnits, path));
}

void ReadAccount(std::span<char16_t> field, const char* section, const std::string& path) {
  std::string text = platform::GetPrivateProfileString(section, "Account", "", kCredentialReadUnits, path);
  platform::CopyText(field, platform::Utf8ToUtf16(text));
}

// The stored password may be far longer than its field: the decoder cuts it there.
void ReadPassword(std::span<char16_t> field, const char* section, const std::string& path) {
  std::string text = platform::GetPrivateProfileString(section, "Password", "", kCredentialReadUnits, path);
  Base64Decode(field, platform::Utf8ToUtf16(text));
}

void ReadProfiles(const std::string& path, bool replace) {
  for (int slot = 0; slot < kMaxServerProfiles; ++slot) {
    const std::string section = ProfileSection(slot);
    ServerProfile p{};
    ReadHost(p.host, section.c_str(), path);
    p.port = static_cast<uint16_t>(platform::GetPrivateProfileInt(section, "Port", kDefaultPort, path));
    p.localtime = ReadUnsigned(section.c_str(), "Localtime", 0, path);
    ReadAccount(p.account, section.c_str(), path);
    ReadPassword(p.password, section.c_str(), path);
    p.remember = static_cast<uint8_t>(platform::GetPrivateProfileInt(section, "Remember", 0, path));
    if (p.localtime == 0) continue;
    if (replace || serverProfiles.count(slot) == 0) serverProfiles.emplace(slot, p);
  }
}

void WriteProfile(int slot, const ServerProfile& p, platform::ProfileEdit& edit) {
  const std::string section = ProfileSection(slot);
  edit.Write(section, "Hostname", platform::FieldText(p.host));
  edit.Write(section, "Port", Number(p.port));
  edit.Write(section, "Localtime", std::to_string(p.localtime));
  edit.Write(section, "Remember", Number(p.remember));
  if (p.remember) {
    edit.Write(section, "Account", platform::Utf16ToUtf8(platform::FieldText(p.account)));
    char16_t encoded[kEncodedPasswordUnits];
    Base64Encode(encoded, platform::FieldText(p.password));
    edit.Write(section, "Password", platform::Utf16ToUtf8(platform::FieldText(encoded)));
  } else {
    edit.Write(section, "Account", "");
    edit.Write(section, "Password", "");
  }
}

// Returns the slot UpdateServerProfile chose for r.
int SlotFor(const ClientSettingsRecord& r) {
  const std::string_view host = platform::FieldText(r.host);
  for (const auto& [slot, p] : serverProfiles)
    if (p.port == r.port && platform::FieldText(p.host) == host) return slot;
  if (serverProfiles.size() >= static_cast<size_t>(kMaxServerProfiles)) {
    int oldest = serverProfiles.begin()->first;
    for (const auto& [slot, p] : serverProfiles)
      if (p.localtime < serverProfiles[oldest].localtime) oldest = slot;
    return oldest;
  }
  for (int slot = 0; slot < kMaxServerProfiles; ++slot)
    if (serverProfiles.count(slot) == 0) return slot;
  return 0;
}

// Puts r's gateway into its slot and returns the slot, or -1 for a record without a
// gateway (no profile is made for it). With credentialsKnown false the run never had
// the user's account (it was started with a session id): the slot keeps the
// account, password and Remember it has.
int UpdateProfileSlot(const ClientSettingsRecord& r, bool credentialsKnown) {
  if (r.host[0] == '\0' || r.port == 0) return -1;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  const int slot = SlotFor(r);
  const bool existed = serverProfiles.count(slot) != 0 &&
                       platform::FieldText(serverProfiles[slot].host) == platform::FieldText(r.host) &&
                       serverProfiles[slot].port == r.port;
  ServerProfile& p = serverProfiles[slot];  // a new slot starts all zero
  if (!existed) p = ServerProfile{};
  p.localtime = now;
  p.port = r.port;
  platform::CopyText(p.host, platform::FieldText(r.host));
  if (credentialsKnown || !existed) {
    platform::CopyText(p.account, platform::FieldText(r.account));
    platform::CopyText(p.password, platform::FieldText(r.password));
    p.remember = r.Remember;
  }
  return slot;
}

// An older file kept one gateway in "VpnConnect" and "AccountAuth". It becomes a
// profile in the same rewrite that removes the old sections, so an end of the program
// in between loses nothing.
void MigrateOldLayout(const std::string& path) {
  if (platform::GetPrivateProfileString(kOldServer, "Hostname", "", kHostReadUnits, path).empty()) return;
  ClientSettingsRecord scratch{};
  ReadHost(scratch.host, kOldServer, path);
  scratch.port = static_cast<uint16_t>(platform::GetPrivateProfileInt(kOldServer, "Port", kDefaultPort, path));
  ReadAccount(scratch.account, kOldAccount, path);
  ReadPassword(scratch.password, kOldAccount, path);
  scratch.Remember = static_cast<uint8_t>(platform::GetPrivateProfileInt(kPreferences, "Remember", 0, path));
  platform::ProfileEdit edit(path);
  const int slot = UpdateProfileSlot(scratch, true);
  if (slot >= 0) WriteProfile(slot, serverProfiles[slot], edit);
  edit.DeleteSection(kOldServer);
  edit.DeleteSection(kOldAccount);
  edit.DeleteKey(kPreferences, "Remember");
  if (!edit.Commit()) LogError("LoadSettings: cannot rewrite %s", path.c_str());
}

uint8_t ReadByte(const char* section, const char* key, int dflt, const std::string& path) {
  return static_cast<uint8_t>(platform::GetPrivateProfileInt(section, key, dflt, path) & 0xFF);
}

void WriteByteIfChanged(uint8_t now, uint8_t before, const char* section, const char* key,
                        platform::ProfileEdit& edit) {
  if (now != before) edit.Write(section, key, Number(now));
}

}  // namespace

std::string SettingsFilePath() {
  std::string folder = platform::ProgramFolder();
  if (folder.empty()) return {};
  return folder + kSettingsFileName;
}

int LoadSettings() {
  const std::string path = SettingsFilePath();
  if (path.empty()) return -1;
  ReadProfiles(path, false);
  serverProfilesLoaded = true;
  MigrateOldLayout(path);

  ClientSettings.AutoStart = ReadByte(kPreferences, "AutoStart", 0, path);
  ClientSettings.AlwaysOnline = ReadByte(kPreferences, "AlwaysOnline", 0, path);
  ClientSettings.HideRes = ReadByte(kPreferences, "HideRes", 0, path);
  ClientSettings.AutoLogin = ReadByte(kPreferences, "AutoLogin", 0, path);
  uint8_t tunMode = ReadByte(kPreferences, "TunMode", kTunModeAuto, path);
  ClientSettings.tunMode = (tunMode == 0 || tunMode > kTunModeAuto) ? kTunModeAuto : tunMode;
  ClientSettings.IE = ReadByte(kCleanTraces, "IE", 0, path);
  ClientSettings.Firfox = ReadByte(kCleanTraces, "Firfox", 0, path);

  settingsSnapshot = ClientSettings;
  return 0;
}

void UpdateServerProfile(const ClientSettingsRecord& r) { UpdateProfileSlot(r, r.clientLogin != 0); }

int SaveSettings() {
  const std::string path = SettingsFilePath();
  if (path.empty()) return -1;
  // One rewrite of the file for everything below: a crash leaves it whole.
  platform::ProfileEdit edit(path);
  // A run that did not load the file still must not overwrite the profiles it holds:
  // they join the map first, so the slot rule sees them.
  if (!serverProfilesLoaded) {
    ReadProfiles(path, false);
    serverProfilesLoaded = true;
  }
  UpdateServerProfile(ClientSettings);
  for (const auto& [slot, p] : serverProfiles) WriteProfile(slot, p, edit);

  const ClientSettingsRecord& now = ClientSettings;
  const ClientSettingsRecord& before = settingsSnapshot;
  if (now.AutoStart != before.AutoStart) {
    SetAutoStart(now.AutoStart);
    edit.Write(kPreferences, "AutoStart", Number(now.AutoStart));
  }
  WriteByteIfChanged(now.AlwaysOnline, before.AlwaysOnline, kPreferences, "AlwaysOnline", edit);
  WriteByteIfChanged(now.AutoLogin, before.AutoLogin, kPreferences, "AutoLogin", edit);
  WriteByteIfChanged(now.HideRes, before.HideRes, kPreferences, "HideRes", edit);
  WriteByteIfChanged(now.tunMode, before.tunMode, kPreferences, "TunMode", edit);
  WriteByteIfChanged(now.IE, before.IE, kCleanTraces, "IE", edit);
  WriteByteIfChanged(now.Firfox, before.Firfox, kCleanTraces, "Firfox", edit);
  if (!edit.Commit()) {
    // Another of our processes held the file too long, or the disk refused it: the
    // snapshot stays, so the next save writes these changes again.
    LogError("SaveSettings: cannot write %s", path.c_str());
    return 0;
  }

  settingsSnapshot = ClientSettings;
  return 0;
}

int SetAutoStart(uint8_t flag) {
  std::string program = platform::ProgramPath();
  if (program.empty()) return 0;
  int rc = flag ? platform::RegSetString(platform::Hive::LocalMachine, kRunKey, kAutoStartValue, program)
                : platform::RegDeleteValue(platform::Hive::LocalMachine, kRunKey, kAutoStartValue);
  // The value is the record; the desktop session starts programs from its autostart
  // entry, which follows the value either way.
  bool entry = flag ? platform::WriteAutostartEntry(kAutoStartEntryName, kAutoStartEntryTitle, program)
                    : platform::RemoveAutostartEntry(kAutoStartEntryName);
  return rc == platform::kErrorSuccess && entry ? 1 : 0;
}
