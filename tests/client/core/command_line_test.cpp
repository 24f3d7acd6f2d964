/*
 * Tests how the client reads its arguments. ParseCommandLine either fills ClientSettings from
 * positional words and returns false with the exit code untouched, or ends the start by returning
 * true and writing the exit code. TakeCommandLine returns the words and zeroes the session id in
 * the caller's argv block. BracketIpv6Host wraps a colon-bearing host in brackets in place. Named
 * events use a per-process namespace, and clientParts is reset after each test because some cases
 * replace its hooks.
 */
#include "client/core/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/core/client_parts.h"
#include "client/core/settings.h"
#include "platform/named_event.h"
#include "platform/text.h"

namespace {

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case starts from these known values, so a form that leaves a field alone shows as host
    // "from.file", port 8443 or language 1033 in the expectations.
    ClientSettings = {};
    ClientSettings.language = 1033;
    ClientSettings.openType = kOpenTypeNone;
    platform::CopyText(ClientSettings.host, "from.file");
    ClientSettings.port = 8443;
    // The namespace carries the process id, so the close test's kClientExitEventName cannot reach
    // a client or test run in another process.
    setenv("CORVANE_EVENT_NAMESPACE", ("cmdline-test-" + std::to_string(getpid())).c_str(), 1);
  }
  void TearDown() override {
    // The adapter cases install their own tool hooks; an empty ClientParts keeps later tests from
    // calling those lambdas.
    clientParts() = ClientParts{};
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }
};

// The program name comes first, so the given words sit at indexes 1 and up, as in argv.
std::vector<std::string> Words(std::initializer_list<const char*> args) {
  std::vector<std::string> w{"corvane"};
  for (const char* a : args) w.emplace_back(a);
  return w;
}

// Counts SetAfdDisableRawSecurity calls. It sits at file scope so the captureless hook lambda can
// reach it, and each case sets it back to 0.
int calls = 0;

}  // namespace

// The table shows these rules. Two words set host and port, and language becomes 2052 unless a
// fourth word reads 0. The fifth word sets openType, and words past the sixth are ignored. A host
// of 300 characters keeps 269, and a session id of 40 keeps 32.
TEST_F(CommandLine, PositionalFormsFillTheSettings) {
  const std::string longSession(40, 's');
  const std::string longHost(300, 'h');
  struct Case {
    std::vector<std::string> words;
    std::string host, sessionId;
    uint16_t port, language, openType;
  } cases[] = {
      {Words({}), "from.file", "", 8443, 1033, kOpenTypeNone},
      {Words({"gw", "444"}), "gw", "", 444, 2052, kOpenTypeNone},
      {Words({"gw", "444", "S1"}), "gw", "S1", 444, 2052, kOpenTypeNone},
      {Words({"gw", "444", "S1", "0"}), "gw", "S1", 444, 1033, kOpenTypeNone},
      {Words({"gw", "444", "S1", "7"}), "gw", "S1", 444, 2052, kOpenTypeNone},
      {Words({"gw", "444", "S1", "x0"}), "gw", "S1", 444, 1033, kOpenTypeNone},  // no digits reads 0
      {Words({"gw", "444", "S1", "1", "2"}), "gw", "S1", 444, 2052, 2},
      {Words({"gw", "444", "S1", "0", "1", "extra", "more"}), "gw", "S1", 444, 1033, 1},
      {Words({"gw", "65535"}), "gw", "", 65535, 2052, kOpenTypeNone},
      {Words({"gw", "00443", "S1"}), "gw", "S1", 443, 2052, kOpenTypeNone},
      {{"corvane", longHost, "1", longSession}, std::string(269, 'h'), std::string(32, 's'), 1, 2052,
       kOpenTypeNone},
      {Words({"fe80::1", "443", "S1"}), "fe80::1", "S1", 443, 2052, kOpenTypeNone},
  };
  for (const Case& c : cases) {
    // The loop runs inside one test, so the baseline is restored by hand for each case.
    SetUp();
    // Host and port alone still have to clear this "previous" id, as their expected id is empty.
    // Only the bare program name parses nothing, so its stale id is cleared first to match.
    platform::CopyText(ClientSettings.sessionId, "previous");
    if (c.words.size() < 3) ClientSettings.sessionId[0] = '\0';
    int code = 99;
    EXPECT_FALSE(ParseCommandLine(c.words, &code));
    EXPECT_EQ(code, 99);
    std::string label = c.words.size() > 1 ? c.words[1] + " / " + std::to_string(c.words.size()) : "none";
    EXPECT_EQ(platform::FieldText(ClientSettings.host), c.host) << label;
    EXPECT_EQ(platform::FieldText(ClientSettings.sessionId), c.sessionId) << label;
    EXPECT_EQ(ClientSettings.port, c.port) << label;
    EXPECT_EQ(ClientSettings.language, c.language) << label;
    EXPECT_EQ(ClientSettings.openType, c.openType) << label;
  }
}

// 4294967739 is 2^32 + 443, so a parse that wraps at 32 bits would take it as port 443. Signs,
// spaces, letters and an empty word are all refused too.
TEST_F(CommandLine, APortThatIsNoNumberFrom1To65535EndsTheStart) {
  const char* ports[] = {"70000", "65536", "0", "port", "12ab", "-1", "+443", " 443", "", "4294967739"};
  for (const char* port : ports) {
    SetUp();
    int code = 99;
    EXPECT_TRUE(ParseCommandLine(Words({"gw", port, "S1"}), &code)) << port;
    EXPECT_EQ(code, -1) << port;
    // Host and port stay at their file values, so a bad port is found before any field is written.
    EXPECT_EQ(platform::FieldText(ClientSettings.host), "from.file") << port << ": nothing applied";
    EXPECT_EQ(ClientSettings.port, 8443) << port;
  }
}

// A single word that matches no command is neither a command nor a host-and-port form, so it
// parses as nothing and the start goes on.
TEST_F(CommandLine, OneWordThatIsNoCommandChangesNothing) {
  int code = 99;
  EXPECT_FALSE(ParseCommandLine(Words({"gw.example"}), &code));
  EXPECT_EQ(platform::FieldText(ClientSettings.host), "from.file");
  EXPECT_EQ(ClientSettings.port, 8443);
  EXPECT_EQ(code, 99);
}

// Install calls the SetAfdDisableRawSecurity hook once, even when no install tool is set, while
// uninstall never calls it. A missing tool hook or a tool result of 0 gives -1, any other result
// gives 0, and letter case does not matter.
TEST_F(CommandLine, AdapterCommandsEndWithTheToolsResultInAnyLetterCase) {
  struct Case {
    const char* word;
    uint32_t (*install)();
    uint32_t (*remove)();
    int expected;
    int afdCalls;
  } cases[] = {
      {"install", nullptr, nullptr, -1, 1},
      {"INSTALL", [] { return 1u; }, nullptr, 0, 1},
      {"Install", [] { return 0u; }, nullptr, -1, 1},
      {"uninstall", nullptr, nullptr, -1, 0},
      {"UnInstall", nullptr, [] { return 7u; }, 0, 0},
      {"uninstall", nullptr, [] { return 0u; }, -1, 0},
  };
  for (const Case& c : cases) {
    calls = 0;
    clientParts() = ClientParts{};
    clientParts().SetAfdDisableRawSecurity = [] { return ++calls; };
    clientParts().InstallTapDriver = c.install;
    clientParts().RemoveTapDriver = c.remove;
    int code = 99;
    EXPECT_TRUE(ParseCommandLine(Words({c.word}), &code)) << c.word;
    EXPECT_EQ(code, c.expected) << c.word;
    EXPECT_EQ(calls, c.afdCalls) << c.word;
  }
}

// With nobody holding the exit event, close ends with -1.
TEST_F(CommandLine, CloseSetsTheExitEventOfTheRunningClient) {
  int code = 99;
  EXPECT_TRUE(ParseCommandLine(Words({"close"}), &code));
  EXPECT_EQ(code, -1);  // nobody holds the event

  bool existed = true;
  // Now the test holds the event; existed == false shows no other holder was in this namespace.
  auto held = platform::NamedEvent::Create(kClientExitEventName, &existed);
  ASSERT_TRUE(held);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(held->IsSet());
  EXPECT_TRUE(ParseCommandLine(Words({"cLoSe"}), &code));
  EXPECT_EQ(code, 0);
  // Close in mixed case sets the held event, so Wait returns before its 5000 ms.
  EXPECT_TRUE(held->Wait(5000));
}

// The arguments as the kernel lays them out (one block, each word ends with a zero),
// which /proc/<pid>/cmdline shows to every local user.
TEST(TakeCommandLine, TheSessionIdLeavesTheArgumentBlockAndNothingElseDoes) {
  // 32 characters, the length a session id keeps.
  const std::string session = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::string shownAfter;  // the block afterwards, zeros as '|'
  } cases[] = {
      {"host, port and session id", {"corvane", "gw", "443", session}, "corvane|gw|443|" + std::string(33, '|')},
      {"all six words",
       {"corvane", "gw", "443", session, "0", "1"},
       "corvane|gw|443|" + std::string(33, '|') + "0|1|"},
      {"host and port only", {"corvane", "gw", "443"}, "corvane|gw|443|"},
      {"a command", {"corvane", "close"}, "corvane|close|"},
  };
  for (const auto& c : cases) {
    std::string block;
    // One buffer with a zero after each word, and argv pointing into it, so whatever
    // TakeCommandLine overwrites is seen in the block.
    for (const std::string& w : c.words) block += w + '\0';
    std::vector<char*> argv;
    for (size_t at = 0; at < block.size(); at += std::strlen(block.data() + at) + 1) argv.push_back(block.data() + at);
    EXPECT_EQ(TakeCommandLine(static_cast<int>(argv.size()), argv.data()), c.words) << c.name;
    std::string shown = block;
    for (char& ch : shown)
      if (ch == '\0') ch = '|';
    EXPECT_EQ(shown, c.shownAfter) << c.name;
  }
}

// Only a host already both opening and closing with a bracket is left alone; a host with one
// bracket gets both added. Names and IPv4 have no colon and stay as they are. 62 colons plus two
// brackets make 64 characters and fit, but 63 would need 65 and are left alone, even though the
// buffer holds 270.
TEST(BracketIpv6Host, OnlyUnbracketedLiteralsGetBrackets) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"fe80::1", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"gw.example.com", "gw.example.com"},
      {"10.0.0.1", "10.0.0.1"},
      {"[fe80::1", "[[fe80::1]"},
      {"fe80::1]", "[fe80::1]]"},
      {"", ""},
      {std::string(62, ':'), "[" + std::string(62, ':') + "]"},  // exactly 64 characters
      {std::string(63, ':'), std::string(63, ':')},               // would not fit: left alone
  };
  for (const Case& c : cases) {
    char host[270];
    // The buffer is filled with 'X', not zeros, so a result left without its terminator would show
    // up in FieldText.
    std::fill(std::begin(host), std::end(host), 'X');
    platform::CopyText(host, c.in);
    BracketIpv6Host(host);
    EXPECT_EQ(platform::FieldText(host), c.out) << c.in;
  }
}
