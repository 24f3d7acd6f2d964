// Whether a display answers, asked as the X and Wayland libraries would connect to it,
// without root opening a name in a folder another user may write.
#include "platform/display_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace {

// A server that listens at a Unix socket's path, or at the abstract name of that path.
platform::UniqueFd ListenUnix(const std::string& path, bool abstract) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  std::memcpy(a.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// A TCP listener on 127.0.0.1 at a port the system picks; its port in *port.
platform::UniqueFd ListenTcp(int* port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return {};
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The forms DISPLAY takes: a local server at its abstract name or at its socket's path,
// another host's over TCP (port 6000 + number), a socket named by its own path; and
// names that name no display.
TEST(XDisplay, AnswersWhereItsServerListensAndNowhereElse) {
  testsupport::TempTree tree;
  // The socket folder is the tree: its abstract names are this test's alone.
  const std::string folder = tree.File("x11");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  platform::UniqueFd abstract = ListenUnix(folder + "/X5", true);
  platform::UniqueFd path = ListenUnix(folder + "/X6", false);
  platform::UniqueFd own = ListenUnix(tree.File("own-socket"), false);
  testsupport::WriteFileBytes(folder + "/X8", "no socket");
  int port = 0;
  platform::UniqueFd tcp = ListenTcp(&port);
  ASSERT_TRUE(abstract.valid() && path.valid() && own.valid() && tcp.valid());
  ASSERT_GT(port, 6000);
  int closedPort = 0;
  { platform::UniqueFd closed = ListenTcp(&closedPort); }
  ASSERT_GT(closedPort, 6000);
  const std::string tcpNumber = std::to_string(port - 6000);
  const struct {
    const char* name;
    std::string display;
    bool answers;
    const char* reason;
  } cases[] = {
      {"its abstract name", ":5", true, ""},
      {"its abstract name, a screen given", "unix:5.0", true, ""},
      {"its socket's path alone", ":6", true, ""},
      {"the unix protocol named", "unix/:6", true, ""},
      {"nothing at the number", ":7", false, "No such file or directory"},
      {"a file at the socket's name", ":8", false, "Connection refused"},
      {"another host's server", "127.0.0.1:" + tcpNumber, true, ""},
      {"the tcp protocol named", "tcp/127.0.0.1:" + tcpNumber + ".0", true, ""},
      {"a port no server holds", "127.0.0.1:" + std::to_string(closedPort - 6000), false, "Connection refused"},
      {"a socket named by its path", tree.File("own-socket") + ":0", true, ""},
      {"no number", ":", false, "not a display name"},
      {"no colon", "77", false, "not a display name"},
      {"letters after the number", ":77x", false, "not a display name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = "<none>";
    EXPECT_EQ(platform::XDisplayAnswers(c.display, folder, &reason), c.answers) << reason;
    if (!c.answers) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

// A socket's path in a folder every user may add to is tried as the desktop user: what
// only root could reach there does not answer, and a child the user stops holds the
// start for the check's bound only.
TEST(XDisplay, ASocketsPathIsTriedAsTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::TempTree tree;
  testsupport::DesktopUserStart start(tree.path());
  ASSERT_TRUE(start.ok());
  const std::string folder = tree.File("x11");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A server the user can reach, and one behind a folder of root's alone.
  platform::UniqueFd theirs = ListenUnix(folder + "/X1", false);
  ASSERT_EQ(::chmod((folder + "/X1").c_str(), 0777), 0);
  const std::string rootOnly = tree.File("root-only");
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  platform::UniqueFd roots = ListenUnix(rootOnly + "/X2", false);
  ASSERT_TRUE(theirs.valid() && roots.valid());
  std::string reason;
  EXPECT_TRUE(platform::XDisplayAnswers(":1", folder, &reason)) << reason;
  EXPECT_FALSE(platform::XDisplayAnswers(":2", rootOnly, &reason));
  EXPECT_EQ(reason, "Permission denied");
  // The user stops the child that tries: the check gives up.
  testsupport::ScopedVariables stopped({{"CORVANE_DESKTOP_USER_STOP", std::string("1")}});
  EXPECT_FALSE(platform::XDisplayAnswers(":1", folder, &reason));
  EXPECT_EQ(reason, "Connection timed out");
}

// Another host's display named by a name only a name server that never answers could
// give: the check gives up at its bound, as for a host that never answers, instead of
// waiting out the resolver's own timeouts.
TEST(XDisplay, ANameServerThatNeverAnswersHoldsTheCheckForItsBoundOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a resolver and a network of the test's own";
  testsupport::TempTree tree;
  const std::string resolvConf = tree.File("resolv.conf");
  const std::string nsswitchConf = tree.File("nsswitch.conf");
  // One try, waiting far longer than the check's bound; names from the files, then
  // from that name server alone (no resolver service of the host's).
  testsupport::WriteFileBytes(resolvConf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  testsupport::WriteFileBytes(nsswitchConf, "hosts: files dns\n");
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    // This check's own network (loopback only) and name server: a socket that takes
    // every question and answers none.
    if (!testsupport::EnterFreshNetworkNamespace(nullptr) || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nsswitchConf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    platform::UniqueFd nameServer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nameServer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(77);
    std::string reason = "<none>";
    const bool answers = platform::XDisplayAnswers("display-host.example:0", tree.File("x11"), &reason);
    const std::string text = (answers ? "answers" : "") + reason;
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  platform::UniqueFd reading(said[0]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the check ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network and mount namespaces of the test's own here";
  EXPECT_EQ(text, "Connection timed out") << "the check waited for the name server's own answer";
}

TEST(WaylandDisplay, AnswersWhereItsCompositorListens) {
  testsupport::TempTree tree;
  const std::string runtime = tree.File("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  platform::UniqueFd compositor = ListenUnix(runtime + "/wayland-1", false);
  platform::UniqueFd elsewhere = ListenUnix(tree.File("wayland-elsewhere"), false);
  ASSERT_TRUE(compositor.valid() && elsewhere.valid());
  const struct {
    const char* name;
    std::string display, runtime;
    bool answers;
    const char* reason;
  } cases[] = {
      {"a name in the runtime folder", "wayland-1", runtime, true, ""},
      {"a name nothing holds", "wayland-2", runtime, false, "No such file or directory"},
      {"a name without a runtime folder", "wayland-1", "", false, "no runtime folder (XDG_RUNTIME_DIR) to find it in"},
      {"a path", tree.File("wayland-elsewhere"), "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = "<none>";
    EXPECT_EQ(platform::WaylandDisplayAnswers(c.display, c.runtime, true, &reason), c.answers) << reason;
    if (!c.answers) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}
