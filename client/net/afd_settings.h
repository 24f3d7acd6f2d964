#pragma once
// The Afd driver's "DisableRawSecurity": the UDP data tunnel's raw socket needs it,
// so the "install" command and an adapter open that installed the adapter apply it.

constexpr const char* kAfdParametersKey = "System\\CurrentControlSet\\Services\\Afd\\Parameters";

// Sets "DisableRawSecurity" to 1 when the driver's key exists.
void SetAfdDisableRawSecurity();
