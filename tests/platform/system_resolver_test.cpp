// The system's resolver while a session runs: "resolv.conf" under a folder of the
// test's own (and in a private mount namespace where it is a mount point), and
// systemd-resolved's per-link DNS on a stand-in service of a private bus. Each is
// given back at the end, and by the next run after a run that was killed.
#include "platform/system_resolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/netns.h"
#include "support/private_resolver.h"
#include "support/resolved_stand_in.h"
#include "support/temp_tree.h"

using platform::ResolverLink;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

const std::string kOriginal = "# the host's own\nsearch corp.example\nnameserver 192.0.2.53\noptions edns0\n";
const std::vector<ResolverLink> kLinks = {{7, {"10.8.0.53", "10.8.0.54"}}, {3, {"127.0.1.1", "192.0.2.53"}}};
const std::string kWhileConnected =
    "# corvane: a VPN session runs; the previous file comes back when it ends\n"
    "nameserver 10.8.0.53\nnameserver 10.8.0.54\nnameserver 127.0.1.1\nnameserver 192.0.2.53\n"
    "# the host's own\nsearch corp.example\noptions edns0\n";

// Runs body in a child process (a run of the client) that ends without giving the
// resolver back, as a killed client does. The child's exit code.
template <typename Body>
int RunAndVanish(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetStateRoot(tree.File("state")); }
  std::string Path() const { return resolver.ResolvConf(); }
  std::string Text() const { return ReadFileBytes(Path()); }
  bool IsLink() const {
    struct stat st {};
    return ::lstat(Path().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  testsupport::TempTree tree;
  testsupport::PrivateSystemResolver resolver{tree.path()};
};

}  // namespace

TEST_F(ResolvConf, TheSessionsServersComeFirstAndTheFileComesBackExactly) {
  WriteFileBytes(Path(), kOriginal);
  ::chmod(Path().c_str(), 0640);
  ASSERT_EQ(platform::SetSystemResolverDns(kLinks), 1);
  EXPECT_EQ(Text(), kWhileConnected);
  // A change during the session (another network) starts again from the file as it was.
  ASSERT_EQ(platform::SetSystemResolverDns({{7, {"10.8.0.53"}}}), 1);
  EXPECT_EQ(Text(), "# corvane: a VPN session runs; the previous file comes back when it ends\n"
                    "nameserver 10.8.0.53\n" + kOriginal);
  ASSERT_EQ(platform::SetSystemResolverDns({}), 1);
  EXPECT_EQ(Text(), kOriginal);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(testsupport::FileExists(platform::SystemResolverStateFolder() + "/saved.ini"));
}

TEST_F(ResolvConf, ALinkOrAMissingFileComesBackAsItWas) {
  struct Case {
    const char* name;
    bool link, missing;
  } cases[] = {{"Link", true, false}, {"Missing", false, true}};
  for (const Case& c : cases) {
    const std::string target = tree.File(std::string(c.name) + "-target");
    ::unlink(Path().c_str());
    if (c.link) {
      WriteFileBytes(target, kOriginal);
      ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0);
    }
    ASSERT_EQ(platform::SetSystemResolverDns(kLinks), 1) << c.name;
    EXPECT_FALSE(IsLink()) << c.name << ": the session's file replaces the link, not its target";
    EXPECT_EQ(Text().find("nameserver 10.8.0.53\n"), std::string("# corvane: a VPN session runs; the previous "
                                                                 "file comes back when it ends\n").size())
        << c.name;
    if (c.link) {
      EXPECT_EQ(ReadFileBytes(target), kOriginal) << c.name;
    }
    ASSERT_EQ(platform::RestoreSystemResolverDns(), 1) << c.name;
    EXPECT_EQ(IsLink(), c.link) << c.name;
    EXPECT_EQ(testsupport::FileExists(Path()), !c.missing) << c.name;
    if (c.link) {
      EXPECT_EQ(Text(), kOriginal) << c.name;
    }
  }
}

TEST_F(ResolvConf, AKilledRunsServersAreTakenBackByTheNextRun) {
  WriteFileBytes(Path(), kOriginal);
  ASSERT_EQ(RunAndVanish([] { return platform::SetSystemResolverDns(kLinks) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(Text(), kWhileConnected) << "left behind by the killed run";
  // The next run's session: what it saves first is the file before the killed run.
  ASSERT_EQ(platform::SetSystemResolverDns({{7, {"10.8.0.99"}}}), 1);
  ASSERT_EQ(platform::RestoreSystemResolverDns(), 1);
  EXPECT_EQ(Text(), kOriginal);

  ASSERT_EQ(RunAndVanish([] { return platform::SetSystemResolverDns(kLinks) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(platform::RestoreSystemResolverDns(), 1);  // the next start
  EXPECT_EQ(Text(), kOriginal);
}

TEST_F(ResolvConf, AFileSomeoneElseWroteMeanwhileStays) {
  WriteFileBytes(Path(), kOriginal);
  ASSERT_EQ(RunAndVanish([] { return platform::SetSystemResolverDns(kLinks) == 1 ? 0 : 1; }), 0);
  const std::string theirs = "nameserver 198.51.100.1\n";
  WriteFileBytes(Path(), theirs);  // a network manager's new lease
  EXPECT_EQ(platform::RestoreSystemResolverDns(), 1);
  EXPECT_EQ(Text(), theirs);
  EXPECT_FALSE(testsupport::FileExists(platform::SystemResolverStateFolder() + "/saved.ini"));
}

// A file that still carries the session's first line, with nothing saved (the saved
// state was lost): it is no one's original, so nothing is saved from it and it is not
// changed, and nothing later "restores" the session's servers as the user's file.
TEST_F(ResolvConf, AFileOfASessionWithNothingSavedIsNeverSavedAsTheOriginal) {
  WriteFileBytes(Path(), kWhileConnected);
  EXPECT_EQ(platform::SetSystemResolverDns({{7, {"10.8.0.99"}}}), 0);
  EXPECT_EQ(Text(), kWhileConnected);
  EXPECT_FALSE(testsupport::FileExists(platform::SystemResolverStateFolder() + "/saved.ini"));
  EXPECT_FALSE(testsupport::FileExists(platform::SystemResolverStateFolder() + "/resolv.conf"));
  EXPECT_EQ(platform::RestoreSystemResolverDns(), 1);
  EXPECT_EQ(Text(), kWhileConnected);
}

// Container runtimes and "ip netns exec" mount a file over /etc/resolv.conf: it cannot
// be replaced, only rewritten.
TEST_F(ResolvConf, AFileMountedOverTheNameIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  WriteFileBytes(Path(), "nameserver 203.0.113.1\n");
  const std::string mounted = tree.File("mounted-resolv.conf");
  WriteFileBytes(mounted, kOriginal);
  const int code = RunAndVanish([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(mounted.c_str(), Path().c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    if (platform::SetSystemResolverDns(kLinks) != 1 || ReadFileBytes(Path()) != kWhileConnected) return 1;
    if (platform::RestoreSystemResolverDns() != 1 || ReadFileBytes(Path()) != kOriginal) return 2;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFileBytes(mounted), kOriginal);
  EXPECT_EQ(Text(), "nameserver 203.0.113.1\n") << "the file under the mount was never touched";
}

// systemd-resolved on a private bus, in a network namespace of the test's own whose
// interfaces are the links.
class ResolvedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    platform::SetStateRoot(tree.File("state"));
    platform::SetEtcRoot(tree.path());
    WriteFileBytes(tree.File("resolv.conf"), kOriginal);
    for (const char* name : {"tap0", "eth0", "eth1"}) {
      tuns.push_back(std::make_unique<testsupport::TunInterface>(name));
      ASSERT_TRUE(tuns.back()->ok());
    }
    tap = tuns[0]->index();
    eth0 = tuns[1]->index();
    eth1 = tuns[2]->index();
  }
  testsupport::TempTree tree;
  std::vector<std::unique_ptr<testsupport::TunInterface>> tuns;
  uint32_t tap = 0, eth0 = 0, eth1 = 0;
};

TEST_F(ResolvedLinks, EachLinkGetsItsServersAndThenWhatItHad) {
  testsupport::ResolvedStandIn resolved({{eth0, {"192.0.2.53"}}, {eth1, {"198.51.100.53"}}});
  ASSERT_TRUE(resolved.ready());
  ASSERT_EQ(platform::SetSystemResolverDns({{tap, {"10.8.0.53", "fd00::53"}}, {eth0, {"127.0.1.1", "192.0.2.53"}}}),
            1);
  using Links = std::map<uint32_t, std::vector<std::string>>;
  EXPECT_EQ(resolved.Links(), (Links{{tap, {"10.8.0.53", "fd00::53"}},
                                     {eth0, {"127.0.1.1", "192.0.2.53"}},
                                     {eth1, {"198.51.100.53"}}}));
  EXPECT_EQ(ReadFileBytes(tree.File("resolv.conf")), kOriginal) << "resolved runs: the file is not its business";
  // eth0 is no longer redirected (its values came back in the registry store).
  ASSERT_EQ(platform::SetSystemResolverDns({{tap, {"10.8.0.53"}}}), 1);
  EXPECT_EQ(resolved.Links(), (Links{{tap, {"10.8.0.53"}}, {eth0, {"192.0.2.53"}}, {eth1, {"198.51.100.53"}}}));
  ASSERT_EQ(platform::RestoreSystemResolverDns(), 1);
  EXPECT_EQ(resolved.Links(), (Links{{eth0, {"192.0.2.53"}}, {eth1, {"198.51.100.53"}}}));
  EXPECT_EQ(resolved.Calls().back(), "RevertLink " + std::to_string(tap)) << "the link had nothing of its own";
}

TEST_F(ResolvedLinks, AKilledRunsLinksAreGivenBackByTheNextRun) {
  testsupport::ResolvedStandIn resolved({{eth0, {"192.0.2.53"}}});
  ASSERT_TRUE(resolved.ready());
  const uint32_t tapIndex = tap, eth0Index = eth0;
  ASSERT_EQ(RunAndVanish([&] {
              return platform::SetSystemResolverDns({{tapIndex, {"10.8.0.53"}}, {eth0Index, {"127.0.1.1"}}}) == 1 ? 0
                                                                                                                   : 1;
            }),
            0);
  using Links = std::map<uint32_t, std::vector<std::string>>;
  EXPECT_EQ(resolved.Links(), (Links{{tap, {"10.8.0.53"}}, {eth0, {"127.0.1.1"}}}));
  ASSERT_EQ(platform::RestoreSystemResolverDns(), 1);  // the next start
  EXPECT_EQ(resolved.Links(), (Links{{eth0, {"192.0.2.53"}}}));
}

TEST_F(ResolvedLinks, ALinkWhoseInterfaceIsGoneIsLeftAlone) {
  testsupport::ResolvedStandIn resolved({{eth1, {"198.51.100.53"}}});
  ASSERT_TRUE(resolved.ready());
  ASSERT_EQ(platform::SetSystemResolverDns({{tap, {"10.8.0.53"}}, {eth1, {"127.0.1.1"}}}), 1);
  tuns[2].reset();  // eth1 goes away
  ASSERT_EQ(platform::RestoreSystemResolverDns(), 1);
  const auto calls = resolved.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetLinkDNS " + std::to_string(eth1) + " 198.51.100.53"), 0)
      << "an index that names no interface now is not given anything";
  EXPECT_EQ(resolved.Links().count(tap), 0u);
}

TEST_F(ResolvedLinks, ResolvedOfAnotherNetworkNamespaceIsNotThisOnesResolver) {
  testsupport::ResolvedStandIn resolved({{eth0, {"192.0.2.53"}}});
  ASSERT_TRUE(resolved.ready());
  // This thread moves on to another namespace; the stand-in stays in the first one.
  std::string why;
  ASSERT_TRUE(testsupport::EnterFreshNetworkNamespace(&why)) << why;
  testsupport::TunInterface here("tap0");
  ASSERT_TRUE(here.ok());
  ASSERT_EQ(platform::SetSystemResolverDns({{here.index(), {"10.8.0.53"}}}), 1);
  EXPECT_TRUE(resolved.Calls().empty());
  EXPECT_NE(ReadFileBytes(tree.File("resolv.conf")).find("nameserver 10.8.0.53\n"), std::string::npos);
  ASSERT_EQ(platform::RestoreSystemResolverDns(), 1);
  EXPECT_EQ(ReadFileBytes(tree.File("resolv.conf")), kOriginal);
}
