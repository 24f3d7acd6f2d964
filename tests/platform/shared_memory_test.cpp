// Named mappings over POSIX shared memory: the object's name, what a new one looks
// like, when an existing one is kept or replaced, and that other users may read the
// block but never change it.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

constexpr const char* kName = "Global\\test_block";
constexpr size_t kSize = 128;
constexpr uid_t kNobody = 65534;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    setenv("CORVANE_EVENT_NAMESPACE", (std::string("shm-test-") + info->name() + "-" + std::to_string(getpid())).c_str(), 1);
  }
  void TearDown() override {
    // The block and whatever a test left beside it (names that begin with the block's).
    const std::string leaf = platform::SharedMemoryObjectName(kName).substr(1);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
      if (entry.path().filename().string().rfind(leaf, 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }
  std::string Path() const { return "/dev/shm" + platform::SharedMemoryObjectName(kName); }

  // An object made by someone else, with the given mode, owner and first byte.
  void MakeForeignObject(mode_t mode, uid_t owner, size_t size, uint8_t fill) {
    int fd = ::shm_open(platform::SharedMemoryObjectName(kName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string bytes(size, static_cast<char>(fill));
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    if (owner != ::geteuid()) {
      ASSERT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    }
    ::close(fd);
  }
};

TEST(SharedMemoryName, MappingNamesBecomeOneObjectName) {
  unsetenv("CORVANE_EVENT_NAMESPACE");
  struct Case {
    const char* name;
    const char* ns;
    const char* object;
  } cases[] = {
      {"Global\\service_client_sharedMemory", nullptr, "/Global.service_client_sharedMemory"},
      {"a/b\\c", nullptr, "/a.b.c"},
      {"Global\\x", "tests/one", "/tests.one.Global.x"},
  };
  for (const Case& c : cases) {
    if (c.ns) setenv("CORVANE_EVENT_NAMESPACE", c.ns, 1);
    EXPECT_EQ(platform::SharedMemoryObjectName(c.name), c.object) << c.name;
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }
}

TEST_F(SharedMemoryTest, NewMappingIsZeroedAndReadableByAllWhateverTheUmask) {
  const mode_t old = ::umask(077);
  int error = 0;
  auto m = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
  ::umask(old);
  ASSERT_TRUE(m) << error;
  ASSERT_TRUE(m->Map(&error)) << error;
  ASSERT_EQ(m->view().size(), kSize);
  for (uint8_t b : m->view()) EXPECT_EQ(b, 0);
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
}

TEST_F(SharedMemoryTest, WritesReachEveryReader) {
  int error = 0;
  auto writer = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
  ASSERT_TRUE(writer && writer->Map(&error));
  auto reader = platform::SharedMemory::OpenReadOnly(kName, kSize, &error);
  ASSERT_TRUE(reader && reader->Map(&error)) << error;
  std::memcpy(writer->view().data() + 8, "Connected", 10);
  EXPECT_STREQ(reinterpret_cast<const char*>(reader->view().data() + 8), "Connected");
}

TEST_F(SharedMemoryTest, ExistingObjectIsKeptOnlyWhenNoOneElseCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make objects of another owner";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    size_t size;
    bool kept;
    bool secondName = false;
  } cases[] = {
      {"ours, readable by all", 0644, 0, kSize, true},
      {"ours, private", 0600, 0, kSize, true},
      {"ours, smaller: grown with its bytes", 0644, 0, 16, true},
      {"ours, but others may write it", 0666, 0, kSize, false},
      {"ours, but its group may write it", 0664, 0, kSize, false},
      {"another user's", 0644, kNobody, kSize, false},
      {"another user's, private", 0600, kNobody, kSize, false},
      {"ours, but with a second name", 0644, 0, kSize, false, true},
  };
  for (const Case& c : cases) {
    platform::RemoveSharedMemory(kName);
    MakeForeignObject(c.mode, c.owner, c.size, 0x5A);
    const std::string secondName = Path() + ".second";
    if (c.secondName) {
      ASSERT_EQ(::link(Path().c_str(), secondName.c_str()), 0);
    }
    int error = 0;
    auto m = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
    ASSERT_TRUE(m && m->Map(&error)) << c.name << ": " << error;
    EXPECT_EQ(m->view()[0], c.kept ? 0x5A : 0x00) << c.name;
    EXPECT_EQ(m->view()[kSize - 1], c.kept && c.size == kSize ? 0x5A : 0x00) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 022, 0u) << c.name;
    EXPECT_GE(st.st_size, static_cast<off_t>(kSize)) << c.name;
    if (c.secondName) {
      EXPECT_EQ(testsupport::ReadFileBytes(secondName), std::string(kSize, 0x5A)) << c.name;
    }
  }
}

TEST_F(SharedMemoryTest, WhateverAnotherUserPutsAtTheNameMakesWayAndStaysUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = Path();
  const std::string own = path + ".own";  // a file of the other user's
  struct Case {
    const char* what;
    std::function<bool()> put;
  } cases[] = {
      {"a link to a file of its own", [&] { return ::symlink(own.c_str(), path.c_str()) == 0; }},
      {"a link to nowhere", [&] { return ::symlink((path + ".none").c_str(), path.c_str()) == 0; }},
      {"an empty folder", [&] { return ::mkdir(path.c_str(), 0755) == 0; }},
      {"a folder with a file in it",
       [&] {
         if (::mkdir(path.c_str(), 0755) != 0) return false;
         testsupport::WriteFileBytes(path + "/inside", "mine");
         return true;
       }},
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0666) == 0; }},
      {"a socket",
       [&] {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
         int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
         return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
       }},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [&] {
                                       testsupport::WriteFileBytes(own, "mine");
                                       return c.put() ? 0 : 1;
                                     }),
              0)
        << c.what;
    int error = 0;
    auto m = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
    ASSERT_TRUE(m && m->Map(&error)) << c.what << ": " << error;
    for (uint8_t b : m->view()) ASSERT_EQ(b, 0) << c.what;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_uid, 0u) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    // The other user's own things keep their bytes and their owner.
    EXPECT_EQ(testsupport::ReadFileBytes(own), "mine") << c.what;
    ASSERT_EQ(::stat(own.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_uid, testsupport::kOtherUser.uid) << c.what;
    size_t keptInside = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
      if (entry.path().string().rfind(path + ".", 0) == 0 &&
          testsupport::ReadFileBytes(entry.path().string() + "/inside") == "mine")
        ++keptInside;
    EXPECT_EQ(keptInside, std::string(c.what) == "a folder with a file in it" ? 1u : 0u) << c.what;
  }
}

TEST_F(SharedMemoryTest, AnotherUserMayReadTheBlockButNotChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int error = 0;
  auto m = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
  ASSERT_TRUE(m && m->Map(&error));
  std::memcpy(m->view().data() + 8, "Connected", 10);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports by its exit code: 0 all as expected, else the step that failed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    const std::string object = platform::SharedMemoryObjectName(kName);
    if (::shm_open(object.c_str(), O_RDWR, 0) >= 0 || errno != EACCES) ::_exit(2);
    int e = 0;
    auto reader = platform::SharedMemory::OpenReadOnly(kName, kSize, &e);
    if (!reader || !reader->Map(&e)) ::_exit(3);
    if (std::strcmp(reinterpret_cast<const char*>(reader->view().data() + 8), "Connected") != 0) ::_exit(4);
    // Nor can it put its own object in the block's place.
    if (::shm_unlink(object.c_str()) == 0) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another user who makes an object at the block's name whenever it is free
// (open with O_CREAT|O_EXCL, over and over) while the block is made, again and again.
class NameRacer {
 public:
  explicit NameRacer(const std::string& object) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, object] {
      result_ = testsupport::RunAsUser(testsupport::kOtherUser, [&] {
        ::close(stop_[1]);
        int won = 0;
        pollfd p{stop_[0], POLLIN, 0};
        while (::poll(&p, 1, 0) == 0) {
          const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
          if (fd >= 0) {
            ++won;
            ::close(fd);
          }
        }
        return won > 0 ? 0 : 1;
      });
    });
  }
  ~NameRacer() { Stop(); }
  // 0 once the racer has ended, having taken the free name at least once.
  int Stop() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    stop_[1] = -1;
    if (thread_.joinable()) thread_.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    stop_[0] = -1;
    return result_;
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> result_{-1};
};

// Each time, the racer holds the name first; the block is made all the same, stands at
// the name as the client's (root's, readable by all, writable by no one else) and is what
// the readers see. No object of the block's making is left beside it.
TEST_F(SharedMemoryTest, AUserRacingForTheNameLosesEveryTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kRounds = 20;
  const std::string path = Path();
  NameRacer racer(platform::SharedMemoryObjectName(kName));
  for (int round = 0; round < kRounds; ++round) {
    platform::RemoveSharedMemory(kName);
    struct stat st {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(::lstat(path.c_str(), &st) == 0 && st.st_uid == testsupport::kOtherUser.uid) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(st.st_uid, testsupport::kOtherUser.uid) << "round " << round << ": the racer never took the name";
    int error = 0;
    auto block = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
    ASSERT_TRUE(block && block->Map(&error)) << "round " << round << ": error " << error;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "round " << round;
    EXPECT_EQ(st.st_uid, 0u) << "round " << round;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "round " << round;
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSize)) << "round " << round;
    const std::string state = "Round " + std::to_string(round);
    std::memcpy(block->view().data() + 8, state.c_str(), state.size() + 1);
    auto reader = platform::SharedMemory::OpenReadOnly(kName, kSize, &error);
    ASSERT_TRUE(reader && reader->Map(&error)) << "round " << round << ": error " << error;
    EXPECT_EQ(reinterpret_cast<const char*>(reader->view().data() + 8), state);
  }
  EXPECT_EQ(racer.Stop(), 0);
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_NE(entry.path().string().rfind(path + ".", 0), 0u) << entry.path() << " was left beside the block";
}

// Another user has filled /dev/shm, whose space every user shares: the block is not
// made (ENOSPC), neither anew nor from an empty object of ours at the name, and the
// process lives on. A view of pages the object was never given would end it with
// SIGBUS at its first write. Run in a mount namespace of its own with a small /dev/shm.
TEST_F(SharedMemoryTest, AFullObjectFolderCostsTheBlockNotTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string object = platform::SharedMemoryObjectName(kName);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777") != 0)
      ::_exit(77);
    const int filler = ::open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char page[4096] = {};
    while (::write(filler, page, sizeof page) > 0) {}
    ::close(filler);
    for (int round = 1; round <= 2; ++round) {
      // The second round finds an empty object of ours at the name.
      if (round == 2 && ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644) < 0) ::_exit(10);
      int error = 0;
      auto block = platform::SharedMemory::OpenOrCreate(kName, kSize, &error);
      if (block && block->Map(&error)) {
        block->view()[8] = 'C';
        ::_exit(round);
      }
      if (error != ENOSPC) ::_exit(20 + round);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SharedMemoryTest, ReadersFindNoBlockOrATooSmallOne) {
  int error = 0;
  EXPECT_FALSE(platform::SharedMemory::OpenReadOnly(kName, kSize, &error));
  EXPECT_EQ(error, ENOENT);
  int fd = ::shm_open(platform::SharedMemoryObjectName(kName).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 16), 0);
  ::close(fd);
  EXPECT_FALSE(platform::SharedMemory::OpenReadOnly(kName, kSize, &error));
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
