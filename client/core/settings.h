#pragma once
// The one process-wide record of the current connection and the preferences, the
// saved server profiles and "sslvpn.ini".
#include <cstdint>
#include <map>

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
