#pragma once
// The session's DNS values, handed to the system's resolver: the registry store holds
// them (the virtual adapter's "NameServer", and the physical adapters' redirected
// "NameServer" with the local relays first); the programs of the host ask the system's
// resolver, which gets the same servers while the session runs.

// Hands the values the registry store holds now to the system's resolver: the virtual
// adapter's servers and those of every physical adapter the session redirected. With
// none left the resolver gets back what it had before the session. Called after every
// change of those values.
void HandDnsToSystemResolver();
