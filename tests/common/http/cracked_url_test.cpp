/*
 * Checks how CrackedUrl::Crack splits a URL into scheme, host, port, path and the
 * query-and-fragment extra, keeping both decoded and raw forms of path and extra. Most cases crack
 * into a fresh object. The refusal test reuses one object to show that a failed Crack returns zero
 * and leaves the earlier parts in place. The last test pins each part's 255-unit limit, counted
 * after decoding and in UTF-16 units.
 */
#include "common/http/cracked_url.h"

#include <gtest/gtest.h>

#include <string>

// Before any Crack the port is 0, not a scheme's default; a cracked URL without a port gets its
// scheme's default instead, as 443 for https below.
TEST(CrackedUrl, ANewOneHoldsTheHttpSchemeAndNothingElse) {
  CrackedUrl u;
  EXPECT_EQ(u.m_nScheme, kSchemeHttp);
  EXPECT_EQ(u.m_nPort, 0);
  EXPECT_TRUE(u.m_strUrl.empty());
  EXPECT_TRUE(u.m_strHost.empty());
  EXPECT_TRUE(u.m_strPath.empty());
  EXPECT_TRUE(u.m_strExtra.empty());
}

TEST(CrackedUrl, SplitsSchemeHostPortPathAndExtra) {
  struct Case {
    const char* url;
    int32_t scheme;
    const char* host;
    int32_t port;
    const char* path;
    const char* extra;
  } cases[] = {
      {"https://10.0.0.1:8443/", kSchemeHttps, "10.0.0.1", 8443, "/", ""},
      {"https://gw.example/sslvpn/SSLVPN_IP_CONFIG", kSchemeHttps, "gw.example", 443,
       "/sslvpn/SSLVPN_IP_CONFIG", ""},
      {"http://gw.example", kSchemeHttp, "gw.example", 80, "", ""},
      {"HTTPS://gw:1/a?x=1&y=2#top", kSchemeHttps, "gw", 1, "/a", "?x=1&y=2#top"},
      {"https://gw/#frag", kSchemeHttps, "gw", 443, "/", "#frag"},
      {"https://gw?q", kSchemeHttps, "gw", 443, "", "?q"},
      {"https://[fd00::1]:4433/x", kSchemeHttps, "[fd00::1]", 4433, "/x", ""},
      {"https://[fd00::1]/x", kSchemeHttps, "[fd00::1]", 443, "/x", ""},
      {"https://user:pw@gw:9/p", kSchemeHttps, "gw", 9, "/p", ""},
      {"https://gw:/p", kSchemeHttps, "gw", 443, "/p", ""},
      {"ftp://files/x", kSchemeFtp, "files", 21, "/x", ""},
      {"foo://h:7/x", kSchemeUnknown, "h", 7, "/x", ""},
  };
  // The cases pin these rules: the scheme name matches in any case, and an empty port after the
  // colon takes the default. User and password before @ are dropped, and an IPv6 host keeps its
  // brackets. A URL with nothing between host and ? has an empty path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CrackedUrl u;
    ASSERT_NE(u.Crack(c.url), 0);
    // m_strUrl keeps the input exactly as given, upper-case scheme included.
    EXPECT_EQ(u.m_strUrl, c.url);
    EXPECT_EQ(u.m_nScheme, c.scheme);
    EXPECT_EQ(u.m_strHost, c.host);
    EXPECT_EQ(u.m_nPort, c.port);
    EXPECT_EQ(u.m_strPath, c.path);
    EXPECT_EQ(u.m_strExtra, c.extra);
  }
}

TEST(CrackedUrl, DecodesEscapesButKeepsTheRawPartsForTheWire) {
  CrackedUrl u;
  // %zz and the cut-off %4 are no valid escapes and stay in the decoded extra as written, while
  // %26 and %3D decode to & and =.
  ASSERT_NE(u.Crack("https://gw/a%20b/%7Euser?q=%26x%3D1&bad=%zz%4"), 0);
  EXPECT_EQ(u.m_strPath, "/a b/~user");
  EXPECT_EQ(u.m_strExtra, "?q=&x=1&bad=%zz%4");
  // The raw parts keep every escape as it came.
  EXPECT_EQ(u.m_strRawPath, "/a%20b/%7Euser");
  EXPECT_EQ(u.m_strRawExtra, "?q=%26x%3D1&bad=%zz%4");
}

TEST(CrackedUrl, RefusesMalformedUrlsAndLeavesTheMembers) {
  const char* bad[] = {
      "",                       // nothing
      "gw.example/path",        // no scheme
      "1http://gw/",            // not a scheme name
      "https://",               // no host
      "https:///path",          // no host
      "https://gw:65536/",      // port too large
      "https://gw:8x/",         // port not a number
      "https://[fd00::1/",      // bracket not closed
      "https://[fd00::1]x/",    // text after the bracket
  };
  CrackedUrl u;
  // A good URL first, so that each refusal below is checked against parts that are not empty.
  ASSERT_NE(u.Crack("https://kept:444/kept?k"), 0);
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    EXPECT_EQ(u.Crack(url), 0);
    EXPECT_EQ(u.m_strUrl, "https://kept:444/kept?k");
    EXPECT_EQ(u.m_strHost, "kept");
    EXPECT_EQ(u.m_nPort, 444);
    EXPECT_EQ(u.m_strPath, "/kept");
    EXPECT_EQ(u.m_strExtra, "?k");
  }
}

TEST(CrackedUrl, PartsOfUpTo255UnitsFitAndLongerOnesAreRefused) {
  struct Case {
    std::string url;
    bool fits;
  } cases[] = {
      {"https://gw/" + std::string(254, 'p'), true},          // path of 255
      {"https://gw/" + std::string(255, 'p'), false},         // path of 256
      {"https://gw/?" + std::string(254, 'q'), true},         // extra of 255
      {"https://gw/?" + std::string(255, 'q'), false},        // extra of 256
      {"https://" + std::string(255, 'h') + "/", true},       // host of 255
      {"https://" + std::string(256, 'h') + "/", false},      // host of 256
      // Limits count decoded text: each three-character escape is one unit.
      {"https://gw/" + [] {
         std::string s;
         for (int i = 0; i < 254; ++i) s += "%41";
         return s;
       }(),
       true},
      // Counted in UTF-16 units, not bytes: 254 two-byte characters are 254 units.
      {"https://gw/" + [] {
         std::string s;
         for (int i = 0; i < 254; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      // A character outside the basic plane takes two units: 127 of them and "/" are 255.
      {"https://gw/" + [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       true},
      {"https://gw/" + [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.size());
    CrackedUrl u;
    // A path counts its leading slash, so 254 characters after "gw/" make 255 units. 254 escapes
    // decode to 254 units plus the slash, 255, though the raw text is 763 characters. Each
    // four-byte UTF-8 character takes two units, so 127 of them and the slash make 255, and 128
    // make 257.
    EXPECT_EQ(u.Crack(c.url) != 0, c.fits);
  }
}

