#include "platform/name_lookup.h"

#include <cerrno>
#include <span>

#include "platform/thread.h"

namespace platform {
namespace {

// What a lookup's worker and its caller share; the last of the two frees it.
struct Lookup {
  std::string name;
  bool hasHints = false;
  addrinfo hints{};
  Event done{true, false};
  int result = EAI_SYSTEM;
  int error = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

}  // namespace

int LookUpHost(const std::string& name, const addrinfo* hints, Waitable* stop, AddrInfoList* out) {
  out->reset();
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  if (hints != nullptr) {
    lookup->hasHints = true;
    lookup->hints.ai_flags = hints->ai_flags;
    lookup->hints.ai_family = hints->ai_family;
    lookup->hints.ai_socktype = hints->ai_socktype;
    lookup->hints.ai_protocol = hints->ai_protocol;
  }
  if (!lookup->done.valid()) return EAI_SYSTEM;
  Thread worker;
  if (!worker.Start([lookup] {
        lookup->result = getaddrinfo(lookup->name.c_str(), nullptr, lookup->hasHints ? &lookup->hints : nullptr,
                                     &lookup->list);
        lookup->error = errno;
        lookup->done.Set();
      }))
    return EAI_SYSTEM;
  Waitable* both[2] = {stop, &lookup->done};
  std::span<Waitable* const> list = stop != nullptr ? std::span<Waitable* const>(both, 2)
                                                    : std::span<Waitable* const>(both + 1, 1);
  // The stop comes first in the list: a caller told to stop takes no answer.
  const int woke = WaitForAny(list, kInfinite);
  if (woke < 0 || (stop != nullptr && woke == 0)) return EAI_CANCELED;
  out->reset(lookup->list);
  lookup->list = nullptr;
  errno = lookup->error;
  return lookup->result;
}

}  // namespace platform
