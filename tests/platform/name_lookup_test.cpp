/*
 * Checks that LookUpHost gives the resolver's answers, a numeric IPv4 address or a failure for an
 * unknown name, whether or not a stop object is passed, and that a stop object already set returns
 * EAI_CANCELED with an empty list.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

using namespace platform;

namespace {

std::string FirstAddress(const AddrInfoList& list) {
  char text[INET6_ADDRSTRLEN] = {};
  // An empty or non-IPv4 first entry yields "", so the address check fails rather than misreading
  // the entry.
  if (!list || list->ai_family != AF_INET) return {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
  return text;
}

TEST(NameLookup, AnswersAsTheResolverDoesWithAndWithoutAStopObject) {
  Event stop(true, false);
  addrinfo ipv4{};
  // IPv4-only hints let FirstAddress treat the first entry as sockaddr_in.
  ipv4.ai_family = AF_INET;
  for (Waitable* s : {static_cast<Waitable*>(nullptr), static_cast<Waitable*>(&stop)}) {
    AddrInfoList list;
    EXPECT_EQ(LookUpHost("127.0.0.1", &ipv4, s, &list), 0);
    EXPECT_EQ(FirstAddress(list), "127.0.0.1");
    EXPECT_NE(LookUpHost("no such host name.invalid", &ipv4, s, &list), 0);
    // The same list held a result from the earlier lookup, so a failure must also clear it.
    EXPECT_FALSE(list);
  }
}

// The caller stops waiting once its stop object is set, whatever the resolver still does.
TEST(NameLookup, AStopSetAbandonsTheLookup) {
  Event stop(true, true);
  AddrInfoList list;
  EXPECT_EQ(LookUpHost("127.0.0.1", nullptr, &stop, &list), EAI_CANCELED);
  EXPECT_FALSE(list);
}

}  // namespace
