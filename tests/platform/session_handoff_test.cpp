// The session handed from one program of the system to another in the environment.
#include "platform/session_handoff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "support/temp_tree.h"

namespace {

TEST(SessionHandoff, TheStartedProgramGetsTheSessionInItsEnvironment) {
  testsupport::TempTree tree;
  const std::string out = tree.File("out");
  platform::StartExtras extras;
  // The child shell writes $CORVANE_SESSION to the file, showing the session reached its
  // environment.
  extras.environment = platform::SessionEnvironment("0123456789abcdef0123456789abcdef");
  platform::ProcessResult r =
      platform::StartProcess("/bin/sh", {"-c", "printf %s \"$CORVANE_SESSION\" > " + out}, true, extras);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(testsupport::ReadFileBytes(out), "0123456789abcdef0123456789abcdef");
  // An empty session yields an empty environment.
  EXPECT_TRUE(platform::SessionEnvironment("").empty()) << "no session, nothing handed over";
}

TEST(SessionHandoff, TakingTheSessionLeavesNothingForTheProgramsStartedLater) {
  ::setenv(platform::kSessionVariable, "s3cr3t", 1);
  // Taking the session returns it and unsets the variable. A second take gives "", and programs
  // started later do not inherit the session.
  EXPECT_EQ(platform::TakeHandedOverSession(), "s3cr3t");
  EXPECT_EQ(std::getenv(platform::kSessionVariable), nullptr);
  EXPECT_EQ(platform::TakeHandedOverSession(), "");
}

}  // namespace
