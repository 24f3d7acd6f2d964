/*
 * Exercises three readers of raw HTTP reply heads. ParseErrorCode reads the error-code header,
 * ParseSessionCookie takes the session id from the Set-Cookie lines, and FindLocationWord maps a
 * Location to a next step through a table of words. Each test runs a table of cases and checks the
 * result enum first, then the extracted value, but only when the result says one was found.
 */
#include "client/login/login_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts a 302 status line before the given header lines and adds the empty line that ends the head,
// so each case writes only its headers.
std::string Reply(const std::string& headerLines) { return "HTTP/1.1 302 Found\r\n" + headerLines + "\r\n"; }

// At most four characters of the value are read, so 12345 gives 1234, and a value without digits
// still counts as a code, reading 0. The name must start a header line: inside another header's
// value or inside a Location path it is absent. A head whose last line never ends is malformed.
TEST(LoginReply, TheErrorCodeIsReadFromItsHeaderWhateverBlanksFollowTheColon) {
  const struct {
    const char* name;
    std::string headers;
    ErrorCodeHeader result;
    int32_t code;
  } cases[] = {
      {"one space", Reply("x-errcode: 2\r\n"), ErrorCodeHeader::kCode, 2},
      {"no space", Reply("x-errcode:22\r\n"), ErrorCodeHeader::kCode, 22},
      {"tab and spaces", Reply("x-errcode: \t  7\r\n"), ErrorCodeHeader::kCode, 7},
      {"name in another case", Reply("X-Errcode: 13\r\n"), ErrorCodeHeader::kCode, 13},
      {"five digits read as four", Reply("x-errcode: 12345\r\n"), ErrorCodeHeader::kCode, 1234},
      {"negative", Reply("x-errcode: -5\r\n"), ErrorCodeHeader::kCode, -5},
      {"no digits reads 0", Reply("x-errcode: none\r\n"), ErrorCodeHeader::kCode, 0},
      {"among other headers", Reply("Set-Cookie: a=b\r\nx-errcode: 3\r\nLocation: /x\r\n"), ErrorCodeHeader::kCode,
       3},
      {"absent", Reply("Location: /sslvpn/x-errcode.html\r\n"), ErrorCodeHeader::kAbsent, 0},
      {"only inside another value", Reply("X-Note: x-errcode: 5\r\n"), ErrorCodeHeader::kAbsent, 0},
      {"line never ends", "HTTP/1.1 200 OK\r\nx-errcode: 2", ErrorCodeHeader::kMalformed, 0},
      {"lines ended by a bare LF", "HTTP/1.1 302 Found\nSet-Cookie: a=b\nx-errcode: 4\nLocation: /x\n\n",
       ErrorCodeHeader::kCode, 4},
      {"a bare LF ends the value", "HTTP/1.1 302 Found\r\nx-errcode: 9\nLocation: /x\r\n\r\n",
       ErrorCodeHeader::kCode, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is compared only when the result is kCode; for the other results the test makes no
    // claim about its value.
    int32_t code = 0;
    EXPECT_EQ(ParseErrorCode(c.headers, &code), c.result);
    if (c.result == ErrorCodeHeader::kCode) {
      EXPECT_EQ(code, c.code);
    }
  }
}

// The id must be exactly 32 ASCII letters or digits: 31 or 33 characters, an empty value,
// "deleted" or a slash make it invalid. An invalid cookie does not stop the search, and the first
// valid one wins over any later one.
TEST(LoginReply, OnlyThirtyTwoLettersAndDigitsAreTakenAsTheSessionId) {
  const std::string good = "0123456789abcdefABCDEF0123456789";
  const struct {
    const char* name;
    std::string headers;
    SessionCookie result;
  } cases[] = {
      {"plain", Reply("Set-Cookie: Quorix_SSLID=" + good + "; path=/\r\n"), SessionCookie::kValid},
      {"last of the line", Reply("Set-Cookie: Quorix_SSLID=" + good + "\r\n"), SessionCookie::kValid},
      {"after another cookie header", Reply("Set-Cookie: lang=1\r\nSet-Cookie: Quorix_SSLID=" + good + "\r\n"),
       SessionCookie::kValid},
      {"absent", Reply("Location: /sslvpn/sslvpn_simple_res.html\r\n"), SessionCookie::kAbsent},
      {"another cookie's value", Reply("Set-Cookie: old_Quorix_SSLID=" + good + "\r\n"), SessionCookie::kAbsent},
      {"deleted", Reply("Set-Cookie: Quorix_SSLID=deleted; path=/\r\n"), SessionCookie::kInvalid},
      {"one short", Reply("Set-Cookie: Quorix_SSLID=" + good.substr(1) + "\r\n"), SessionCookie::kInvalid},
      {"one too many", Reply("Set-Cookie: Quorix_SSLID=" + good + "0\r\n"), SessionCookie::kInvalid},
      {"a character outside", Reply("Set-Cookie: Quorix_SSLID=" + good.substr(0, 31) + "/\r\n"),
       SessionCookie::kInvalid},
      {"empty", Reply("Set-Cookie: Quorix_SSLID=; path=/\r\n"), SessionCookie::kInvalid},
      {"after the old one deleted",
       Reply("Set-Cookie: Quorix_SSLID=deleted; path=/\r\nSet-Cookie: Quorix_SSLID=" + good + "; path=/\r\n"),
       SessionCookie::kValid},
      {"the first valid one wins",
       Reply("Set-Cookie: Quorix_SSLID=" + good + "\r\nSet-Cookie: Quorix_SSLID=" + std::string(32, 'z') + "\r\n"),
       SessionCookie::kValid},
      {"lines ended by a bare LF",
       "HTTP/1.1 302 Found\nSet-Cookie: lang=1\nSet-Cookie: Quorix_SSLID=" + good + "\nLocation: /x\n\n",
       SessionCookie::kValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // id views into c.headers, so it is compared while that string is still alive.
    std::string_view id;
    EXPECT_EQ(ParseSessionCookie(c.headers, &id), c.result);
    if (c.result == SessionCookie::kValid) {
      EXPECT_EQ(id, good);
    }
  }
}

// Each row pairs a word with its next-step number. The table's order decides, not the position in
// the location: the second case holds both sslvpn_message and sslvpn_usbkey and gives 4. Matching
// is case-sensitive, so the uppercase location finds nothing.
TEST(LoginReply, TheFirstWordOfTheListThatTheLocationHoldsDecides) {
  constexpr LocationWord kWords[] = {
      {"sslvpn_simple_res", 0, ""},
      {"sslvpn_usbkey", 4, ""},
      {"sslvpn_message", 16, ""},
  };
  const struct {
    const char* location;
    int32_t next;  // -1: no word
  } cases[] = {
      {"/sslvpn/sslvpn_simple_res.html", 0},
      {"/sslvpn/sslvpn_message.html?next=sslvpn_usbkey", 4},
      {"https://gw/sslvpn/sslvpn_message.html", 16},
      {"/sslvpn/SSLVPN_SIMPLE_RES.html", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const LocationWord* w = FindLocationWord(c.location, kWords);
    EXPECT_EQ(w ? w->nextStep : -1, c.next);
  }
}

}  // namespace
