// Start-up and exit of the client run in-process with recording parts: the order of
// the steps, the login dialogs' results, the early exits and a supervisor that does
// not stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/core/client_parts.h"
#include "client/core/command_line.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/winver.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

std::mutex stepsLock;
std::vector<std::string> steps;
std::string iniPath;

void Step(const std::string& s) {
  std::lock_guard g(stepsLock);
  steps.push_back(s);
}

std::vector<std::string> Steps() {
  std::lock_guard g(stepsLock);
  return steps;
}

// Scripted dialog results, taken in turn.
std::vector<int> serverResults, loginResults;
size_t serverCalls = 0, loginCalls = 0;
bool loginFlagSeen = false;

ClientParts RecordingParts() {
  ClientParts p;
  p.BindRouteLibrary = [] { Step("load route library"); return 0; };
  p.UnloadRouteLibrary = [] { Step("unload route library"); };
  p.TunnelSupervisor = [](platform::Event* stop) {
    stop->Wait();
    Step("supervisor saw stop");
  };
  p.StartStateService = [] { Step("start state service"); return true; };
  p.StopStateService = [] { Step("stop state service"); };
  p.StartSharedStatus = [] { Step("start shared status"); return true; };
  p.StopSharedStatus = [] { Step("stop shared status"); };
  p.ReleaseUserCertificates = [] { Step("release certificates"); };
  p.CleanBrowserTraces = [](const platform::Waitable*) { Step("clean traces"); return 1; };
  p.SetDisconnected = [] { Step(access(iniPath.c_str(), F_OK) == 0 ? "disconnected (saved)" : "disconnected"); };
  p.InitCommonControls = [] { Step("init controls"); };
  p.ServerAddressDialog = [](platform::NamedEvent&) {
    loginFlagSeen = ClientSettings.clientLogin == 1;
    Step("server dialog");
    return serverCalls < serverResults.size() ? serverResults[serverCalls++] : 2;
  };
  p.LoginDialog = [](platform::NamedEvent&) {
    Step("login dialog");
    return loginCalls < loginResults.size() ? loginResults[loginCalls++] : 2;
  };
  p.CreateMainDialog = [] { Step("create main dialog"); return true; };
  p.MainDialogExists = [] { return true; };
  p.DestroyMainDialog = [] { Step("destroy main dialog"); };
  p.LoadAccelerators = [] { Step("load accelerators"); return true; };
  p.RunUiLoop = [](platform::NamedEvent& exitEvent) {
    Step("loop");
    exitEvent.Set();  // as "close" from another process would
    exitEvent.Wait();
    return 0;
  };
  return p;
}

class ClientSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetProgramFolder(tree.path());
    platform::SetStateRoot(tree.File("state"));
    setenv("CORVANE_EVENT_NAMESPACE", ("client-steps-" + std::to_string(getpid())).c_str(), 1);
    iniPath = tree.File("sslvpn.ini");
    steps.clear();
    serverResults.clear();
    loginResults.clear();
    serverCalls = loginCalls = 0;
    loginFlagSeen = false;
    serverProfiles.clear();
    serverProfilesLoaded = false;
    clientParts() = RecordingParts();
  }
  void TearDown() override {
    clientParts() = ClientParts{};
    CloseLogFiles();
    platform::SetReportedVersion({});
    SetThreadStopTimeout(kThreadStopTimeoutMs);
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }
  std::string ClientLog() const {
    return testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log")));
  }
  testsupport::TempTree tree;
};

const std::vector<std::string> kWithSession = {"corvane", "gw.example", "443", std::string(32, 'a'), "0"};
const std::vector<std::string> kWithoutSession = {"corvane", "gw.example", "443"};

}  // namespace

TEST_F(ClientSteps, NormalRunStartsAndStopsThePartsInOrder) {
  EXPECT_EQ(ClientMain(kWithSession), 0);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "load route library", "init controls", "start state service", "start shared status",
                         "create main dialog", "load accelerators", "loop", "supervisor saw stop",
                         "stop state service", "clean traces", "destroy main dialog", "release certificates",
                         "unload route library", "disconnected (saved)", "stop shared status"}));
  std::string log = ClientLog();
  EXPECT_LT(log.find("]SSLVPN Client started"), log.find("]Entering event loop..."));
  EXPECT_LT(log.find("]Entering event loop..."), log.find("]Client exited: 0"));
}

TEST_F(ClientSteps, LoginDialogResultsDecideTheExit) {
  struct Case {
    std::vector<int> server, login;
    int exitCode;
    bool saved, looped;
    size_t serverCalls;
  } cases[] = {
      {{0}, {}, -1, false, false, 1},
      {{2}, {}, 0, true, false, 1},
      {{5}, {}, 0, true, false, 1},
      {{1}, {0}, -1, false, false, 1},
      {{1}, {2}, 0, true, false, 1},
      {{1, 1}, {3, 1}, 0, true, true, 2},  // any other login result: back to the server dialog
      {{1}, {1}, 0, true, true, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    std::remove(iniPath.c_str());
    serverResults = c.server;
    loginResults = c.login;
    EXPECT_EQ(ClientMain(kWithoutSession), c.exitCode);
    EXPECT_TRUE(loginFlagSeen);
    auto s = Steps();
    const bool looped = std::find(s.begin(), s.end(), "loop") != s.end();
    EXPECT_EQ(looped, c.looped);
    EXPECT_EQ(serverCalls, c.serverCalls);
    EXPECT_EQ(testsupport::FileExists(iniPath), c.saved) << "first server result " << c.server[0];
  }
}

// Where no one could use the login dialogs, a start that needs them ends with -1
// through the final steps and tells how to start without them; one with a session id
// needs none and runs.
TEST_F(ClientSteps, WithoutADisplayAStartThatNeedsTheDialogsEndsAndSaysHowToStartWithASession) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    int exitCode;
    std::vector<std::string> said;
  } cases[] = {
      {"host and port", kWithoutSession, -1, {kLoginNeedsDisplayLine}},
      {"no words", {"corvane"}, -1, {kLoginNeedsDisplayLine}},
      {"a word that is no command", {"corvane", "status"}, -1, {kLoginNeedsDisplayLine, kCommandFormsLine}},
      {"a session id", kWithSession, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    clientParts().LoginDialogsUnseen = [] { return true; };
    int code = 99;
    {
      testsupport::StandardErrorTo errors(tree.File("errors.txt"));
      code = ClientMain(c.words);
    }
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(testsupport::TerminalTexts(tree.File("errors.txt")), c.said);
    const auto s = Steps();
    EXPECT_EQ(std::count(s.begin(), s.end(), "server dialog"), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "disconnected") + std::count(s.begin(), s.end(), "disconnected (saved)"),
              1)
        << "the final steps ran";
    EXPECT_NE(ClientLog().find("]Client exited: " + std::to_string(c.exitCode) + "\r\n"), std::string::npos);
  }
}

TEST_F(ClientSteps, EarlyFailuresEndWithMinusOneThroughTheFinalSteps) {
  struct Case {
    const char* what;
    void (*breakIt)(ClientParts&);
    std::vector<std::string> expected;
    const char* logLine;
  } cases[] = {
      {"route library", [](ClientParts& p) { p.BindRouteLibrary = [] { return -1; }; },
       {"release certificates", "disconnected"}, nullptr},
      {"main dialog", [](ClientParts& p) { p.CreateMainDialog = [] { return false; }; },
       {"load route library", "init controls", "start state service", "start shared status",
        "release certificates", "unload route library", "disconnected", "stop shared status"},
       "]Failed to create window\r\n"},
      {"accelerators", [](ClientParts& p) { p.LoadAccelerators = [] { return false; }; },
       {"load route library", "init controls", "start state service", "start shared status",
        "create main dialog", "destroy main dialog", "release certificates", "unload route library",
        "disconnected", "stop shared status"},
       nullptr},
  };
  for (const Case& c : cases) {
    SetUp();
    c.breakIt(clientParts());
    EXPECT_EQ(ClientMain(kWithSession), -1) << c.what;
    auto s = Steps();
    EXPECT_EQ(s, c.expected) << c.what;
    EXPECT_FALSE(testsupport::FileExists(iniPath)) << c.what;
    if (c.logLine) {
      EXPECT_NE(ClientLog().find(c.logLine), std::string::npos) << c.what;
    }
    EXPECT_NE(ClientLog().find("]Client exited: -1\r\n"), std::string::npos) << c.what;
  }
}

TEST_F(ClientSteps, ExitGoesOnWhenTheSupervisorDoesNotStopInTime) {
  static platform::Event release(true, false);
  release.Reset();
  SetThreadStopTimeout(100);
  clientParts().TunnelSupervisor = [](platform::Event*) {
    release.Wait();
    Step("supervisor ended late");
  };
  EXPECT_EQ(ClientMain(kWithSession), 0);
  auto s = Steps();
  EXPECT_EQ(std::count(s.begin(), s.end(), "supervisor ended late"), 0);
  EXPECT_EQ(s.back(), "stop shared status");
  // What the late supervisor may still use is not freed under it.
  EXPECT_EQ(std::count(s.begin(), s.end(), "unload route library"), 0);
  EXPECT_EQ(std::count(s.begin(), s.end(), "release certificates"), 0);
  release.Set();
  // The late supervisor must be done with the recorded steps before the program's
  // statics go away at exit.
  for (int i = 0; i < 500; ++i) {
    auto now = Steps();
    if (std::count(now.begin(), now.end(), "supervisor ended late") == 1) break;
    platform::SleepMs(10);
  }
}

TEST_F(ClientSteps, SupervisorsFinalQuitEndsAClientWithoutUserInterface) {
  clientParts().RunUiLoop = nullptr;
  clientParts().TunnelSupervisor = [](platform::Event*) {
    Step("supervisor quits");
    RequestClientExit();
  };
  EXPECT_EQ(ClientMain(kWithSession), 0);
  auto s = Steps();
  EXPECT_NE(std::find(s.begin(), s.end(), "supervisor quits"), s.end());
  EXPECT_FALSE(RequestClientExit());  // the exit event is gone with the client
}

// The request that began the exit does not hurry it; a stop request during the exit
// does (a second "close", a stop signal): the trace cleaning sees it at once.
void RunClose() {
  int code = 0;
  ParseCommandLine({"corvane", "close"}, &code);
}
void (*requestAgain)() = nullptr;
bool hurriedFirst = true, hurriedAfter = false;

bool Signalled(const platform::Waitable* w, int ms) {
  pollfd p{w->fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

TEST_F(ClientSteps, AStopRequestDuringTheExitHurriesTheCleaningAndTheOneThatBeganItDoesNot) {
  const struct {
    const char* name;
    void (*first)();
    void (*again)();
  } cases[] = {
      {"close, then close", RunClose, RunClose},
      {"close, then SIGTERM", RunClose, [] { ::raise(SIGTERM); }},
      {"SIGINT, then close", [] { ::raise(SIGINT); }, RunClose},
      {"SIGHUP, then SIGTERM", [] { ::raise(SIGHUP); }, [] { ::raise(SIGTERM); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    static void (*requestFirst)() = nullptr;
    requestFirst = c.first;
    requestAgain = c.again;
    hurriedFirst = true;
    hurriedAfter = false;
    clientParts().RunUiLoop = [](platform::NamedEvent& exitEvent) {
      requestFirst();
      exitEvent.Wait();
      return 0;
    };
    clientParts().CleanBrowserTraces = [](const platform::Waitable* hurry) {
      if (!hurry) return 1;
      hurriedFirst = Signalled(hurry, 200);
      requestAgain();
      hurriedAfter = Signalled(hurry, 5000);
      return 1;
    };
    EXPECT_EQ(ClientMain(kWithSession), 0);
    EXPECT_FALSE(hurriedFirst);
    EXPECT_TRUE(hurriedAfter);
    EXPECT_NE(ClientLog().find("]Client exited: 0\r\n"), std::string::npos);
  }
}

// A supervisor thread that cannot be started must not leave the client waiting for
// ever with nothing connected: the start-up ends with -1 and says why.
TEST_F(ClientSteps, ASupervisorThatCannotStartEndsTheStartUp) {
  // A normal run first: the sanitizers' type checks of what start-up makes are then
  // known already and need no descriptors of their own later.
  ASSERT_EQ(ClientMain(kWithSession), 0);
  SetUp();
  static std::vector<int> filler;
  static rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Once the exit event exists, every descriptor but one is taken: the stop event gets
  // it, the supervisor thread's own events find none.
  clientParts().InitCommonControls = [] {
    for (int fd; (fd = ::dup(2)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
  };
  const int code = ClientMain(kWithSession);
  for (int fd : filler) ::close(fd);
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(code, -1);
  auto s = Steps();
  EXPECT_EQ(std::count(s.begin(), s.end(), "loop"), 0);
  EXPECT_NE(ClientLog().find("]Failed to create the tunnel supervisor thread"), std::string::npos) << ClientLog();
  EXPECT_NE(ClientLog().find("]Client exited: -1\r\n"), std::string::npos);
}

// Text a supervisor that outlives the exit's wait keeps reading; its destructor would
// free it under that supervisor if static destructors ran at the end of the process.
std::string lateSupervisorText(4096, 'x');

TEST(ClientEnd, ALateSupervisorNeverRunsUnderTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::TempTree tree;
        platform::SetProgramFolder(tree.path());
        platform::SetStateRoot(tree.File("state"));
        setenv("CORVANE_EVENT_NAMESPACE", ("client-end-" + std::to_string(getpid())).c_str(), 1);
        SetThreadStopTimeout(50);
        clientParts().TunnelSupervisor = [](platform::Event*) {
          for (size_t i = 0;; ++i) {
            volatile char c = lateSupervisorText[i % lateSupervisorText.size()];
            (void)c;
          }
        };
        clientParts().RunUiLoop = [](platform::NamedEvent& exitEvent) {
          exitEvent.Set();
          return 0;
        };
        EndClientProcess(ClientMain(kWithSession));
      },
      ::testing::ExitedWithCode(0), "");
}
