// The shared status block as a reader sees it: the state and the time rewritten every
// second, "Stopped" at the end, a block that a reader made first, a block that cannot
// be made, and the reader program in a process of its own, which takes nothing another
// user left at the block's name for the block.
#include "client/core/shared_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "support/client_log.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

// A wait limit for conditions the test waits for; never an assertion on time.
constexpr uint64_t kWaitLimitMs = 30000;

std::atomic<int32_t> testState{0};
int32_t ReadTestState() { return testState.load(); }

struct Block {
  int64_t time = 0;
  std::string name;
};

class SharedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    setenv("CORVANE_EVENT_NAMESPACE", (std::string("status-test-") + info->name() + "-" + std::to_string(getpid())).c_str(), 1);
    testState.store(0);
  }
  void TearDown() override {
    StopSharedStatus();
    platform::RemoveSharedMemory(kSharedMemoryName);
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }

  // The block as a reader of another user would read it (read-only).
  bool Read(Block* b, std::string* raw = nullptr) {
    int error = 0;
    auto m = platform::SharedMemory::OpenReadOnly(kSharedMemoryName, kSharedStatusSize, &error);
    if (!m || !m->Map(&error)) return false;
    auto v = m->view();
    uint64_t t = 0;
    for (size_t i = 0; i < 8; ++i) t |= static_cast<uint64_t>(v[i]) << (8 * i);
    b->time = static_cast<int64_t>(t);
    const char* name = reinterpret_cast<const char*>(v.data() + kSharedStatusNameOffset);
    b->name.assign(name, strnlen(name, kSharedStatusNameSize));
    if (raw) raw->assign(reinterpret_cast<const char*>(v.data()), v.size());
    return true;
  }

  // Waits until the block shows name; false when it never does.
  bool WaitForName(const std::string& name, Block* b = nullptr) {
    Block local;
    if (!b) b = &local;
    for (uint64_t start = platform::TickCount64(); platform::TickCount64() - start < kWaitLimitMs;) {
      if (Read(b) && b->name == name) return true;
      platform::SleepMs(20);
    }
    return false;
  }
};

TEST(SharedStatusNames, EachStateHasItsBlockName) {
  const char* expected[] = {"Initial", "Disconnected", "Connecting", "Handshake", "SecurityAuth",
                            "Authenticate", "TapInit", "TunInit", "Connected"};
  for (int32_t s = 0; s < 9; ++s) EXPECT_STREQ(SharedStatusName(s), expected[s]) << s;
  EXPECT_EQ(SharedStatusName(9), nullptr);
  EXPECT_EQ(SharedStatusName(-1), nullptr);
}

TEST_F(SharedStatus, BlockFollowsTheStateEverySecondAndEndsStopped) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  ASSERT_TRUE(StartSharedStatus(ReadTestState));
  Block b;
  ASSERT_TRUE(WaitForName("Initial", &b));
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  EXPECT_LE(b.time, now);
  EXPECT_GE(b.time, now - 5);

  testState.store(2);
  ASSERT_TRUE(WaitForName("Connecting", &b));
  // The time advances with the rewrites while the state stays.
  const int64_t first = b.time;
  for (uint64_t start = platform::TickCount64(); b.time == first && platform::TickCount64() - start < kWaitLimitMs;) {
    platform::SleepMs(50);
    ASSERT_TRUE(Read(&b));
  }
  EXPECT_GT(b.time, first);
  EXPECT_EQ(b.name, "Connecting");

  // A state outside the table leaves the name as it was.
  testState.store(42);
  const int64_t before = b.time;
  for (uint64_t start = platform::TickCount64(); b.time == before && platform::TickCount64() - start < kWaitLimitMs;) {
    platform::SleepMs(50);
    ASSERT_TRUE(Read(&b));
  }
  EXPECT_EQ(b.name, "Connecting");

  testState.store(8);
  ASSERT_TRUE(WaitForName("Connected"));
  StopSharedStatus();
  ASSERT_TRUE(Read(&b));
  EXPECT_EQ(b.name, "Stopped");
  EXPECT_TRUE(log.Contains("[SharedMemoryManager::start]MapViewOfFile successed"));
  EXPECT_TRUE(log.Contains("[SharedMemoryManager::start]while has ended"));
}

TEST_F(SharedStatus, BlockThatAReaderMadeFirstIsWrittenInPlace) {
  int error = 0;
  auto reader = platform::SharedMemory::OpenOrCreate(kSharedMemoryName, kSharedStatusSize, &error);
  ASSERT_TRUE(reader && reader->Map(&error)) << error;
  std::memset(reader->view().data(), 0xAB, kSharedStatusSize);

  ASSERT_TRUE(StartSharedStatus(ReadTestState));
  ASSERT_TRUE(WaitForName("Initial"));
  // The reader's own view shows the client's writes, and what lies beyond the name's
  // zero byte is as the reader left it.
  const uint8_t* v = reader->view().data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + kSharedStatusNameOffset)), "Initial");
  for (size_t i = kSharedStatusNameOffset + sizeof "Initial"; i < kSharedStatusSize; ++i)
    EXPECT_EQ(v[i], 0xAB) << "byte " << i;
}

TEST_F(SharedStatus, BlockThatCannotBeMadeIsLoggedWithItsErrorAndCostsNothingElse) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  // A name longer than the system allows (refused as an invalid name).
  setenv("CORVANE_EVENT_NAMESPACE", std::string(300, 'n').c_str(), 1);
  ASSERT_TRUE(StartSharedStatus(ReadTestState));
  for (uint64_t start = platform::TickCount64();
       !log.Contains("CreateFileMapping failed") && platform::TickCount64() - start < kWaitLimitMs;)
    platform::SleepMs(20);
  EXPECT_TRUE(log.Contains("[SharedMemoryManager::start]CreateFileMapping failed with last error:" +
                           std::to_string(EINVAL)));
  StopSharedStatus();
  EXPECT_FALSE(log.Contains("while has ended"));
}

TEST_F(SharedStatus, ReaderProgramSeesTheChangesAndStopped) {
  testsupport::TempTree tree;
  const std::string out = tree.File("reader.txt");
  const std::string reader = std::string(CORVANE_SOURCE_DIR) + "/scripts/status-block";
  platform::ProcessResult r = platform::StartProcess(
      "/bin/sh", {"-c", "exec \"$0\" --watch --until Stopped --timeout 120 > \"$1\"", reader, out}, false);
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(StartSharedStatus(ReadTestState));
  testState.store(4);
  auto seen = [&](const std::string& name) {
    for (uint64_t start = platform::TickCount64(); platform::TickCount64() - start < kWaitLimitMs;) {
      if (testsupport::ReadFileBytes(out).find(" " + name + "\n") != std::string::npos) return true;
      platform::SleepMs(20);
    }
    return false;
  };
  EXPECT_TRUE(seen("SecurityAuth"));
  testState.store(8);
  EXPECT_TRUE(seen("Connected"));
  StopSharedStatus();
  uint32_t code = 99;
  ASSERT_TRUE(platform::WaitProcess(r.pid, kWaitLimitMs, &code));
  EXPECT_EQ(code, 0u);
  const std::string lines = testsupport::ReadFileBytes(out);
  EXPECT_TRUE(lines.ends_with(" Stopped\n")) << lines;
}

// Another user leaves something at the block's name before the client runs: the
// reader, run by root, neither waits on it nor shows what it holds.
TEST_F(SharedStatus, ReaderProgramTakesNothingAnotherUserLeftAtTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempTree tree;
  const std::string object = "/dev/shm" + platform::SharedMemoryObjectName(kSharedMemoryName);
  // A file only root may read, whose bytes look like a block.
  const std::string secret = tree.File("root-only");
  std::string bytes(kSharedStatusSize, '\0');
  WriteSharedStatus({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}, 1700000001, "Secret");
  testsupport::WriteFileBytes(secret, bytes);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string forged(kSharedStatusSize, '\0');
  WriteSharedStatus({reinterpret_cast<uint8_t*>(forged.data()), forged.size()}, 1700000000, "Connected");
  const struct {
    const char* name;
    std::function<bool()> leave;  // run as the other user
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(object.c_str(), 0666) == 0; }},
      {"a file of theirs", [&] {
         const int fd = ::open(object.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         const bool written = fd >= 0 && ::write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size());
         return fd >= 0 && ::close(fd) == 0 && written;
       }},
      {"a link to a file of root's", [&] { return ::symlink(secret.c_str(), object.c_str()) == 0; }},
  };
  const std::string reader = std::string(CORVANE_SOURCE_DIR) + "/scripts/status-block";
  const std::string out = tree.File("reader.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(object.c_str());
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser, [&] { return c.leave() ? 0 : 1; }), 0);
    platform::ProcessResult r =
        platform::StartProcess("/bin/sh", {"-c", "exec \"$0\" > \"$1\" 2>&1", reader, out}, false);
    ASSERT_TRUE(r.started);
    uint32_t code = 99;
    if (!platform::WaitProcess(r.pid, kWaitLimitMs, &code)) {
      ::kill(r.pid, SIGKILL);
      platform::WaitProcess(r.pid, kWaitLimitMs, &code);
      ADD_FAILURE() << "the reader waited on it";
    }
    EXPECT_EQ(code, 2u);
    const std::string said = testsupport::ReadFileBytes(out);
    EXPECT_TRUE(said.starts_with("no status block at " + object)) << said;
  }
  ::unlink(object.c_str());
}

// Root's own objects that are not the client's block: the reader takes only an object
// under this one name (a second name could be another program's object linked here)
// that no one but its owner may write. A plain block of root's is read, so the others
// are refused for what they are.
TEST_F(SharedStatus, ReaderProgramTakesOnlyABlockUnderOneNameThatOnlyItsOwnerWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make objects of root's";
  testsupport::TempTree tree;
  const std::string object = "/dev/shm" + platform::SharedMemoryObjectName(kSharedMemoryName);
  const std::string another = object + ".another-program";
  std::string bytes(kSharedStatusSize, '\0');
  WriteSharedStatus({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}, 1700000000, "Connected");
  const auto write = [&](const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return fd >= 0 && ::close(fd) == 0 && written && ::chmod(path.c_str(), mode) == 0;
  };
  const struct {
    const char* name;
    std::function<bool()> make;
    bool read;
  } cases[] = {
      {"a block of root's", [&] { return write(object, 0644); }, true},
      {"a second name of another object of root's",
       [&] { return write(another, 0644) && ::link(another.c_str(), object.c_str()) == 0; }, false},
      {"a block its group may write", [&] { return write(object, 0664); }, false},
  };
  const std::string reader = std::string(CORVANE_SOURCE_DIR) + "/scripts/status-block";
  const std::string out = tree.File("reader.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(object.c_str());
    ::unlink(another.c_str());
    ASSERT_TRUE(c.make());
    // The time as a person reads it: in the zone's local time (UTC+8 here), with its offset.
    platform::ProcessResult r =
        platform::StartProcess("/bin/sh", {"-c", "TZ=CST-8 exec \"$0\" > \"$1\" 2>&1", reader, out}, false);
    ASSERT_TRUE(r.started);
    uint32_t code = 99;
    ASSERT_TRUE(platform::WaitProcess(r.pid, kWaitLimitMs, &code));
    const std::string said = testsupport::ReadFileBytes(out);
    EXPECT_EQ(code, c.read ? 0u : 2u) << said;
    EXPECT_EQ(said, c.read ? "2023-11-15T06:13:20+0800 Connected\n" : "no status block at " + object + "\n");
  }
  ::unlink(object.c_str());
  ::unlink(another.c_str());
}

}  // namespace
