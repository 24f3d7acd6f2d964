// Every format the updater hands to its log fits the log's format limit: a line whose
// format does not fit is dropped whatever its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_formats.h"
#include "updater/update_log.h"

namespace {

TEST(UpdateLogFormats, EveryFormatOfTheUpdaterFitsTheLogsFormatLimit) {
  // UpdateLogLevel takes any level: judged by the longest level word.
  const std::vector<testsupport::LogFunction> updateLog = {{"UpdateLogError", 0, kUpdateLogError},
                                                           {"UpdateLogInfo", 0, kUpdateLogInfo},
                                                           {"UpdateLogDebug", 0, kUpdateLogDebug},
                                                           {"UpdateLogLevel", 1, kUpdateLogDebug}};
  const testsupport::LogFormatScan scan =
      testsupport::ScanLogFormats(testsupport::ProgramSources(CORVANE_SOURCE_DIR), updateLog, {});
  std::string untraced;
  for (const std::string& line : scan.untraced) untraced += line + "\n";
  EXPECT_TRUE(scan.untraced.empty()) << "formats the scan cannot trace to a literal:\n" << untraced;
  // The updater logs far more than this: fewer means the sources were not read.
  EXPECT_GT(scan.formats.size(), 12u);
  for (const testsupport::LogFormat& f : scan.formats)
    EXPECT_TRUE(UpdateLogFormatFits(f.level, f.text.c_str())) << f.place << ": \"" << f.text << "\" does not fit";
}

}  // namespace
