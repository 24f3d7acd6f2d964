#pragma once
// The DNS Client service ("Dnscache") while the local DNS relays run: it is disabled
// and stopped for the session, and gets back the start type it had (and is started
// again when it was running) at the teardown, or at the next set-up after a run that
// ended without its teardown.
#include <cstdint>
#include <string>

// Where the service's previous state waits in "dns.ini" for a run that ends without
// its teardown.
constexpr const char* kDnsIniServiceSection = "Dnscache";
constexpr const char* kDnsIniStartTypeKey = "StartType";
constexpr const char* kDnsIniRunningKey = "Running";

// What the service was like before the session held it; valid while held.
struct DnsClientServiceState {
  bool held = false;
  uint32_t startType = 0;
  bool wasRunning = false;
};
extern DnsClientServiceState dnsClientServiceState;

// Saves the start type and state (in memory and in "dns.ini"), then disables and
// stops the service. Nothing changes when "dns.ini" cannot take them.
void HoldDnsClientService();
// Gives the held service its start type back and starts it when it was running.
void RestoreDnsClientService();
// The same from "dns.ini" (a run that ended without its teardown); no section, nothing.
void RestoreDnsClientServiceFromIni(const std::string& iniPath);
