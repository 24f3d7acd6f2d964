#include "client/core/settings.h"

ClientSettingsRecord ClientSettings{};
ClientSettingsRecord settingsSnapshot{};
std::map<int32_t, ServerProfile> serverProfiles;
