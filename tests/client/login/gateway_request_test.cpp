/*
 * Checks that GatewayUrl builds an https URL from a host, a port and a path, putting brackets
 * around a bare IPv6 literal and leaving an already bracketed one as it is. It also checks that
 * CrackedUrl splits the result back into the same host, port and path.
 */
#include "client/login/gateway_request.h"

#include <gtest/gtest.h>

#include "common/http/cracked_url.h"

namespace {

TEST(GatewayUrl, NamesTheGatewayHostAndPortAsTheHttpClientSplitsThem) {
  const struct {
    const char* host;
    const char* url;
    const char* splitHost;
  } cases[] = {
      {"gw.example", "https://gw.example:4433/verify", "gw.example"},
      {"192.0.2.7", "https://192.0.2.7:4433/verify", "192.0.2.7"},
      // An IPv6 literal as the server dialog takes it, and as start-up brackets it.
      {"2001:db8::1", "https://[2001:db8::1]:4433/verify", "[2001:db8::1]"},
      {"[2001:db8::1]", "https://[2001:db8::1]:4433/verify", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string url = GatewayUrl(c.host, 4433, "/verify");
    EXPECT_EQ(url, c.url);
    CrackedUrl split;
    // A zero from Crack ends the case here, so the fields below are never read from a split that
    // failed.
    ASSERT_NE(split.Crack(url), 0);
    EXPECT_EQ(split.m_strHost, c.splitHost);
    EXPECT_EQ(split.m_nPort, 4433);
    EXPECT_EQ(split.m_strPath, "/verify");
  }
}

}  // namespace
