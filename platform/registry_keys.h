#pragma once
// Key paths of the registry store (under HKEY_LOCAL_MACHINE) that several components
// share: the network adapters' class and connection keys, the TCP/IP interface keys
// of both families, and the binding order.

namespace platform {

constexpr const char* kNetAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
constexpr const char* kNetworkConnectionsKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kTcpipInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kTcpip6InterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";
constexpr const char* kTcpipLinkageKey = "SYSTEM\\CurrentControlSet\\services\\Tcpip\\Linkage";

}  // namespace platform
