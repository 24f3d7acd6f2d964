#pragma once
// Starting, stopping and re-configuring a service (the DNS Client service "Dnscache"
// while the local DNS relays run). Outcomes are only logged.
#include <cstdint>
#include <string_view>

constexpr const char* kDnsClientService = "Dnscache";

// A wait for a service state gives up once more than this has passed since it began.
constexpr uint32_t kServiceWaitLimitMs = 10000;
// Pause between two status queries of a wait.
constexpr uint32_t kServicePollPauseMs = 20;
// The limit in force; tests shorten it.
extern uint32_t serviceWaitLimitMs;

void DoStartSvc(std::string_view name);
void DoStopSvc(std::string_view name);
void ReviseServiceStartType(std::string_view name, uint32_t startType);
