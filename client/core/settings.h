#pragma once
// The one process-wide record of the current connection and the preferences, the
// saved server profiles and "sslvpn.ini".
#include <cstdint>
#include <map>
#include <string>

struct ClientSettingsRecord {
  uint32_t clientLogin;
  char host[270];
  char sessionId[33];
  char gatewayAddress[65];
  uint16_t port;
  uint16_t language;
  uint16_t openType;
  uint8_t tunMode;
  char16_t account[33];
  char16_t password[33];
  uint8_t AutoStart;
  uint8_t AlwaysOnline;
  uint8_t Remember;
  uint8_t HideRes;
  uint8_t AutoLogin;
  uint8_t IE;
  uint8_t Firfox;
  int32_t verify;
  char16_t usbKeyDriverUrl[2084];
  char16_t smsPhone[18];
  uint32_t smsRetryTime;
};

struct ServerProfile {
  char host[270];
  char16_t account[33];
  char16_t password[33];
  uint16_t port;
  uint32_t localtime;
  uint8_t remember;
};

constexpr uint16_t kLanguageChinese = 2052;
constexpr uint16_t kLanguageEnglish = 1033;
constexpr uint16_t kOpenTypeNone = 0xFFFF;
constexpr uint8_t kTunModeUdp = 1;
constexpr uint8_t kTunModeTcp = 2;
constexpr uint8_t kTunModeAuto = 3;

extern ClientSettingsRecord ClientSettings;
extern ClientSettingsRecord settingsSnapshot;
extern std::map<int32_t, ServerProfile> serverProfiles;

// Slots of the saved profiles: sections "VpnUser0" to "VpnUser4".
constexpr int kMaxServerProfiles = 5;
constexpr uint16_t kDefaultPort = 443;
constexpr const char* kSettingsFileName = "sslvpn.ini";
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kAutoStartValue = "SSLVPN_CLIENT";
// The desktop's autostart entry that mirrors the value: "<name>.desktop".
constexpr const char* kAutoStartEntryName = "corvane";
constexpr const char* kAutoStartEntryTitle = "SSL VPN Client";

// true once the profiles of "sslvpn.ini" are in serverProfiles (LoadSettings, or the
// first save of a run that skipped it), so a save never replaces profiles it has not
// seen.
extern bool serverProfilesLoaded;

// Reads "sslvpn.ini" beside the program into ClientSettings and serverProfiles,
// migrating the older layout. 0, or -1 when the program's folder is unknown.
int LoadSettings();
// Writes the profiles and the preferences that changed since the last load or save,
// in one replacement of the file. 0, or -1 when the program's folder is unknown.
int SaveSettings();
// Puts r's gateway and credentials into the profile map (slot rule: same host and
// port, else the oldest of five, else the lowest free slot). A record without a host
// or port makes no profile; one of a run started with a session id (clientLogin 0)
// carries no credentials, so the gateway's profile keeps the ones it has.
void UpdateServerProfile(const ClientSettingsRecord& r);
// Writes (flag set) or deletes the autostart value and its desktop autostart entry.
// 1 success, 0 failure.
int SetAutoStart(uint8_t flag);
// The full path of "sslvpn.ini".
std::string SettingsFilePath();
