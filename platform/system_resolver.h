#pragma once
// The system's resolver, the one the host's programs ask for names: while a session
// runs it takes the DNS servers the session gave the adapters. The registry store stays
// the record of those values; this hands them on to systemd-resolved's per-link DNS
// (over its D-Bus interface) where it runs in this network namespace, and otherwise to
// "resolv.conf" under the etc root.
//
// What the resolver had is saved in the state root before the first change, so it is
// given back at the end of the session or, after a run that was killed, by the next
// run.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One network interface's DNS servers, as the resolver is to use them.
struct ResolverLink {
  uint32_t ifIndex = 0;
  std::vector<std::string> servers;  // numeric addresses, in order
};

// Gives the resolver these links' servers: systemd-resolved gets each link's list as
// that link's DNS servers; "resolv.conf" gets all of them in the order given, followed
// by the name servers and the other lines it had. Links given earlier and missing now
// get back what they had. An empty list gives everything back. 1 done, 0 failed (the
// resolver is then left as it was).
int SetSystemResolverDns(const std::vector<ResolverLink>& links);

// Gives the resolver back what it had before the first SetSystemResolverDns, of this
// run or of an earlier one that ended without doing so. A "resolv.conf" that someone
// else has replaced in the meantime is left alone. 1 when nothing is left to give back,
// 0 when something could not be (the saved state stays for a later attempt).
int RestoreSystemResolverDns();

// Where the saved state lives (tests look at it): a folder in the state root.
std::string SystemResolverStateFolder();

}  // namespace platform
