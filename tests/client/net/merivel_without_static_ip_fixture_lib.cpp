// An older build of the route library: every export but Set_static_ip.
#include <cstddef>
#include <cstdint>

// Gives each stub C linkage and default visibility, so a loader can find it by its plain name even
// when the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Each stub ignores its arguments and returns null, zero or nothing, so only whether each symbol
// is present matters to whoever loads this library.
EXPORT const char* Inet_ntop(int32_t, const void*, char*, size_t) { return nullptr; }
EXPORT int32_t Inet_pton(int32_t, const char*, void*) { return 0; }
EXPORT uint32_t Set_route_vpn_to_server(uint32_t, const char*, const char*, int32_t) { return 0; }
EXPORT int32_t Set_tapdev_route(uint32_t, const char*, uint8_t, int32_t) { return 0; }
EXPORT void Delete_nonnative_route(uint32_t, const char*, uint16_t) {}
EXPORT void Delete_adapter_ip(uint32_t) {}
EXPORT uint8_t Get_physical_adapter_info(const char*, uint16_t*, uint32_t*) { return 0; }
