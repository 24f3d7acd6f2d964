#pragma once
// The Afd driver's "DisableRawSecurity" setting, which the UDP data tunnel's raw
// socket needs; applied by the "install" command and by an adapter open that has to
// install the adapter first.
#include <cstdint>

constexpr const char* kAfdParametersKey = "System\\CurrentControlSet\\Services\\Afd\\Parameters";
constexpr const char* kDisableRawSecurityValue = "DisableRawSecurity";

// Writes DisableRawSecurity = 1 when the key exists: 1 written, 0 not.
int SetAfdDisableRawSecurity();
