#pragma once
// "dns.ini": what the session changed in the host's DNS set-up, kept on disk so that
// the next set-up can give it back after a run that ended without its teardown.
#include <string>

constexpr const char* kDnsIniFileName = "dns.ini";

// The current directory's "dns.ini" (start-up makes it the program's folder).
std::string DnsIniPath();
