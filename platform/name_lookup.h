#pragma once
// Host name lookups through the system resolver (getaddrinfo) that a stop can abandon.
// The resolver's own waits for a silent name server add up to many seconds and cannot
// be cut: the lookup runs on a worker thread of its own, and the caller stops waiting
// for it as soon as its stop object is signalled. The worker then finishes on its own
// and frees what it found; nothing it uses belongs to the caller.
#include <netdb.h>

#include <memory>
#include <string>

#include "platform/event.h"

namespace platform {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo(name, no service, hints (may be null)) into *out. 0, or getaddrinfo's
// error: EAI_CANCELED when stop (may be null) came first, EAI_SYSTEM with errno set when
// the resolver failed so or no worker could be started.
int LookUpHost(const std::string& name, const addrinfo* hints, Waitable* stop, AddrInfoList* out);

}  // namespace platform
