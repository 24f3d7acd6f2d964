#pragma once
// The state query service: a TCP port on every IPv4 interface that answers each chunk
// it receives holding the text "state" with the name of the current connection state
// and its zero byte. An accept thread takes the connections and one epoll worker
// serves them. The service is the client's convenience for local programs: when it
// cannot run, the client works on without it.
#include <cstddef>
#include <cstdint>

// The first free port of 60203, 60315 and 60427 is taken.
constexpr uint16_t kStateFirstPort = 60203;
constexpr uint16_t kStatePortStep = 112;
constexpr uint16_t kStatePortLimit = 60539;
constexpr int kStateListenBacklog = 5;
constexpr size_t kStateReceiveSize = 1024;
// Connections served at once. A new one beyond this replaces the connection that has
// been quiet the longest, so a flood of idle connections neither takes the process's
// descriptors nor locks out the programs that ask.
constexpr size_t kStateMaxConnections = 256;

// The name of the current connection state; "" for a state outside the table (no
// answer is sent then).
using StateNameReader = const char* (*)();

// A TCP socket bound to 0.0.0.0 at port and listening with the service's backlog, or -1.
int CreateListenSocket(uint16_t port);

// Starts the service's thread (it opens the port and starts the worker); true when the
// thread runs. Only one service runs at a time.
bool StartStateService(StateNameReader currentStateName);
// Closes the listening socket and the connections and awaits both threads, at most
// 10 s together.
void StopStateService();
