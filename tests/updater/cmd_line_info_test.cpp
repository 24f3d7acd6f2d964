/*
 * Checks the updater's command-line parser case by case. Each case's tokens follow the program
 * name "Update", the parse must return 0, and the resulting fields must match. A second test
 * checks which argv positions are recorded as session values. A third drives the base parser
 * through a recorder to show the order of handler calls and that a non-zero result ends the parse.
 */
#include "updater/cmd_line_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UpdaterCommandLine, OptionsAreReadAsTheClientAndTheUpdaterWriteThem) {
  const std::string session(32, 'a');
  // A case holds the tokens after the program name and the expected fields. A field that was never
  // given keeps 0, or -1 for openResourcePage.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string server;
    // Numbers take their leading digits and an optional plus: "12x" gives 12 and "+3" gives 3. "
    // 1" and "abc" give 0, and values past 2147483647 are clamped to it.
    int32_t port;
    int32_t type;
    std::string session;
    int32_t openResourcePage;
  } cases[] = {
      {"the client's line", {"-server", "10.0.0.1", "-port", "443", "-type", "0"}, "10.0.0.1", 443, 0, "", -1},
      {"the copy's line",
       {"-server", "gw.example", "-port", "4433", "-session", session, "-type", "1", "-openResourcePage", "1"},
       "gw.example", 4433, 1, session, 1},
      {"no arguments", {}, "", 0, 0, "", -1},
      {"a value that is an option name is not taken", {"-server", "-port", "443"}, "", 443, 0, "", -1},
      {"names are compared with case", {"/server", "10.0.0.1", "-Port", "443"}, "10.0.0.1", 0, 0, "", -1},
      {"a value may begin with a slash", {"-server", "/x", "-port", "1"}, "/x", 1, 0, "", -1},
      {"after an option every token is an option name", {"-server", "10.0.0.1", "extra", "value"},
       "10.0.0.1", 0, 0, "", -1},
      {"tokens before the first option are ignored", {"port", "443", "-server", "a"}, "a", 0, 0, "", -1},
      {"the last option wins", {"-server", "a", "-server", "b"}, "b", 0, 0, "", -1},
      {"a last option has no value", {"-server", "a", "-port"}, "a", 0, 0, "", -1},
      {"a negative number reads as another option", {"-server", "a", "-port", "-5"}, "a", 0, 0, "", -1},
      {"leading digits count", {"-server", "a", "-port", "12x", "-type", "+3"}, "a", 12, 3, "", -1},
      {"no digits read as 0", {"-server", "a", "-type", "abc", "-openResourcePage", " 1"}, "a", 0, 0, "", 0},
      {"numbers beyond 32 bits are clamped", {"-server", "a", "-port", "99999999999"}, "a", 2147483647, 0, "",
       -1},
      {"an open type beyond 32 bits is clamped", {"-server", "a", "-openResourcePage", "4294967296"}, "a", 0, 0, "",
       2147483647},
      {"hostname splits a URL", {"-hostname", "https://10.0.0.1:4433/sslvpn"}, "10.0.0.1", 4433, 0, "", -1},
      {"hostname takes the scheme's port", {"-hostname", "https://gw.example/"}, "gw.example", 443, 0, "", -1},
      {"a hostname that is no URL changes nothing", {"-server", "keep", "-port", "7", "-hostname", "not a url"},
       "keep", 7, 0, "", -1},
      {"unknown names are ignored", {"-server", "a", "-verbose", "1", "-S"}, "a", 0, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "Update" takes the place of argv[0], which produces no handler call.
    std::vector<std::string> argv{"Update"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CQXCmdLineInfo info;
    // Every case must return 0, even with unknown names, missing values or values that look like
    // options.
    EXPECT_EQ(info.ParseCommandLine(argv), 0);
    EXPECT_EQ(info.server, c.server);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.session, c.session);
    EXPECT_EQ(info.openResourcePage, c.openResourcePage);
  }
}

TEST(UpdaterCommandLine, EveryPlaceThatHeldASessionIsKnown) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A place is an index into the whole argv, with the program name at 0. In "Update -server a
    // -session S -type 1" it is 4, the "S".
    std::vector<size_t> places;
  } cases[] = {
      {"a session", {"-server", "a", "-session", "S", "-type", "1"}, {4}},
      {"two sessions", {"/session", "S", "-session", "T"}, {2, 4}},
      {"a session option without a value", {"-server", "a", "-session", "-port", "1"}, {}},
      {"a session named after another option", {"-server", "a", "session", "S"}, {4}},
      {"a session before any option is no option", {"session", "S", "-server", "a"}, {}},
      {"no session", {"-server", "a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"Update"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CQXCmdLineInfo info;
    info.ParseCommandLine(argv);
    EXPECT_EQ(info.sessionPlaces, c.places);
  }
}

// A parser whose handlers record what they were given and may stop the parse.
class Recorder : public CCmdLineInfo {
 public:
  int ParseOption(std::string_view name, std::string_view value) override {
    calls += "option(" + std::string(name) + "=" + std::string(value) + ")";
    // Returning 7 for "stop" makes the parse end there with 7.
    return name == "stop" ? 7 : 0;
  }
  int ParsePlain(std::string_view name) override {
    calls += "plain(" + std::string(name) + ")";
    return 0;
  }
  int ParseLast(bool isLast) override {
    calls += isLast ? "last" : "";
    return 0;
  }
  std::string calls;
};

TEST(UpdaterCommandLine, TheFirstNonZeroHandlerResultStopsTheParse) {
  Recorder r;
  EXPECT_EQ(r.ParseCommandLine({"Update", "a", "b", "c", "-x", "1", "/stop", "2", "-y", "3"}), 7);
  // Traced: "a" goes to ParsePlain with "b" consumed as its value. "c" is followed by an option,
  // so it is plain alone. "-x 1" and "/stop 2" go to ParseOption, and the 7 from "stop" ends the
  // parse before "-y 3".
  EXPECT_EQ(r.calls, "plain(a)plain(c)option(x=1)option(stop=2)") << "a takes b as its value, y is never read";
}

}  // namespace
