// Every format the program hands to its log fits the log's format buffer: a line whose
// format does not fit is dropped whatever its arguments, so such a line would never be
// written at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/log.h"
#include "support/log_formats.h"

namespace {

using testsupport::FormatForwarder;
using testsupport::LogFunction;

const std::vector<LogFunction> kClientLog = {
    {"LogError", 0, LOG_ERROR}, {"LogInfo", 0, LOG_INFOR}, {"LogUser", 0, LOG_USER}};

// Formats that reach the log through a helper of their file.
const std::vector<FormatForwarder> kForwarders = {
    {"client/net/tap_adapter.cpp", "failedFormat", "ChangeDhcpLease", 2},
    {"client/tunnel/tcp_tunnel.cpp", "failureFormat", "WriteMessage", 4},
    {"client/tunnel/raw_udp_socket.cpp", "format", "CountFailure", 2},
    {"client/login/login_steps.cpp", "rules.refused", "StepRules", 3, true},
};

std::string Listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(LogFormats, EveryFormatOfTheProgramFitsTheLogsFormatBuffer) {
  const testsupport::LogFormatScan scan =
      testsupport::ScanLogFormats(testsupport::ProgramSources(CORVANE_SOURCE_DIR), kClientLog, kForwarders);
  EXPECT_TRUE(scan.untraced.empty()) << "formats the scan cannot trace to a literal:\n" << Listed(scan.untraced);
  // The program logs far more than this: fewer means the sources were not read.
  EXPECT_GT(scan.formats.size(), 300u);
  for (const testsupport::LogFormat& f : scan.formats)
    EXPECT_TRUE(LogFormatFits(f.level, f.text.c_str())) << f.place << ": \"" << f.text << "\" does not fit";
}

// The scan reads a format as the compiler does: escapes, joined literals, either side
// of a conditional, named and forwarded formats; not a declaration, comment or
// directive.
TEST(LogFormats, TheScanReadsFormatsAsTheCompilerDoes) {
  const std::string source = R"src(#include "client/core/log.h"
#define NOT_A_CALL LogError("in a directive")
constexpr char kNamed[] = "named %d";
// LogError("in a comment");
/* LogInfo("in a block
   comment"); */
void LogError(const char* format, ...);
void Note(const char* format, int n) { LogInfo(format, n); }
void Run(bool b) {
  LogError("joined " "\x41\t%s\\" "\u4e2d\101");
  if (b) LogInfo(b ? "first %d" : "second %d", 1);
  else LogUser(kNamed, 2);
  Note("forwarded %d", 3);
  LogError(R"(raw "%s")", "x");
  LogInfo(unknown, 4);
}
)src";
  const std::vector<FormatForwarder> forwarders = {{"fixture.cpp", "format", "Note", 0}};
  const testsupport::LogFormatScan scan =
      testsupport::ScanLogFormats({{"fixture.cpp", source}}, kClientLog, forwarders);
  std::vector<std::string> read;
  for (const testsupport::LogFormat& f : scan.formats)
    read.push_back(f.place + " " + std::to_string(f.level) + " " + f.text);
  EXPECT_EQ(read, (std::vector<std::string>{
                      "fixture.cpp:13 1 forwarded %d",
                      "fixture.cpp:10 0 joined A\t%s\\\xe4\xb8\xad" "A",
                      "fixture.cpp:11 1 first %d",
                      "fixture.cpp:11 1 second %d",
                      "fixture.cpp:3 2 named %d",
                      "fixture.cpp:14 0 raw \"%s\"",
                  }));
  EXPECT_EQ(scan.untraced, (std::vector<std::string>{"fixture.cpp:15: unknown"}));
}

}  // namespace
