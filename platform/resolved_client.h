#pragma once
// The few calls of systemd-resolved's D-Bus interface (org.freedesktop.resolve1 on the
// system bus) that the system resolver layer makes: per-link DNS servers. Every call
// waits at most kResolvedCallTimeoutMs.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint64_t kResolvedCallTimeoutMs = 5000;

// True when systemd-resolved runs and serves this thread's network namespace (its
// links are this namespace's interfaces).
bool ResolvedServesThisNamespace();

// The link's DNS servers as numeric texts: true when they could be read.
bool ResolvedGetLinkDns(uint32_t ifIndex, std::vector<std::string>* servers);
// Sets the link's DNS servers; true when resolved took them.
bool ResolvedSetLinkDns(uint32_t ifIndex, const std::vector<std::string>& servers);
// Drops every per-link setting made over the bus; true when resolved did.
bool ResolvedRevertLink(uint32_t ifIndex);

}  // namespace platform
