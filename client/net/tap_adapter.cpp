#include "client/net/tap_adapter.h"

#include <span>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"

TapDevice* tapDevice = nullptr;

uint32_t FindTapAdapterGuid(char* guid, int size) {
  if (!guid || size <= 0) return 0;
  using namespace platform;
  std::string name;
  for (uint32_t i = 0; RegEnumKey(Hive::LocalMachine, kAdapterClassKey, i, name) == kErrorSuccess; ++i) {
    const std::string key = std::string(kAdapterClassKey) + "\\" + name;
    auto id = RegGetValue(Hive::LocalMachine, key, "ComponentId");
    if (!id || id->type != REG_SZ) continue;
    auto idText = RegGetString(Hive::LocalMachine, key, "ComponentId");
    if (!idText || !EqualsIgnoreCase(*idText, kTapComponentId)) continue;
    auto instance = RegGetValue(Hive::LocalMachine, key, "NetCfgInstanceId");
    if (!instance || instance->type != REG_SZ) continue;
    auto text = RegGetString(Hive::LocalMachine, key, "NetCfgInstanceId");
    CopyText(std::span<char>(guid, static_cast<size_t>(size)), text.value_or(""));
    return 1;
  }
  return 0;
}
