// The client program itself, started as real processes: single instance, "close",
// the exits of start-up and what they leave in the logs and in "sslvpn.ini".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/core/shared_status.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/shared_memory.h"
#include "platform/session_handoff.h"
#include "platform/thread.h"
#include "support/process_environment.h"
#include "support/other_user.h"
#include "support/qt_runtime_trap.h"
#include "support/standard_error.h"
#include "support/stopped_child.h"
#include "support/temp_tree.h"

namespace {

const std::string kClient = std::string(CORVANE_BINARY_DIR) + "/client/corvane";
constexpr uint32_t kExitMinusOne = 255;
constexpr uint32_t kWaitMs = 60000;

class ClientProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every run gets its own program folder, state and named events.
    setenv("CORVANE_PROGRAM_FOLDER", tree.path().c_str(), 1);
    setenv("CORVANE_STATE_ROOT", tree.File("state").c_str(), 1);
    setenv("CORVANE_EVENT_NAMESPACE", ("client-test-" + std::to_string(getpid())).c_str(), 1);
    // A client killed here leaves its event's socket behind: in the run's own folder.
    setenv("CORVANE_EVENT_FOLDER", tree.File("run").c_str(), 1);
    setenv("CORVANE_MESSAGE_BOXES", tree.File("boxes.txt").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("CORVANE_RUNTIME_DIR", tree.File("runtime").c_str(), 1);
    // A start without a session id shows the server-address dialog: the user closes it
    // as soon as it shows.
    testsupport::WriteFileBytes(tree.File("ui-script.txt"), "wait 167\nclose\n");
    setenv("CORVANE_UI_SCRIPT", tree.File("ui-script.txt").c_str(), 1);
    // The program folder holds the route library, as an installation does.
    ASSERT_EQ(::symlink(CORVANE_BINARY_DIR "/client/libmerivel.so", tree.File("libmerivel.so").c_str()), 0);
  }
  void TearDown() override {
    for (int pid : background) {
      uint32_t code;
      if (!platform::WaitProcess(pid, 0, &code)) {
        ::kill(pid, SIGKILL);
        platform::WaitProcess(pid, kWaitMs, &code);
      }
    }
    // The clients' status blocks outlive them, as the readers expect.
    platform::RemoveSharedMemory(kSharedMemoryName);
    for (const char* v : {"CORVANE_PROGRAM_FOLDER", "CORVANE_STATE_ROOT", "CORVANE_EVENT_NAMESPACE",
                          "CORVANE_EVENT_FOLDER", "CORVANE_MESSAGE_BOXES", "CORVANE_UI_SCRIPT",
                          "CORVANE_RUNTIME_DIR"})
      unsetenv(v);
  }

  uint32_t Run(const std::vector<std::string>& args) {
    platform::ProcessResult r = platform::StartProcess(kClient, args, true);
    EXPECT_TRUE(r.started);
    return r.exitCode;
  }

  // Runs the client with these environment entries added, its standard error into
  // errors.txt; its exit code. A start must end by itself: one that has not ended within
  // the wait is killed, and the result is kStillRunning.
  static constexpr uint32_t kStillRunning = 999;
  uint32_t RunWithErrors(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    std::vector<std::string> shell = {"-c", "e=$1; shift; exec \"$0\" \"$@\" 2> \"$e\"", kClient, Errors()};
    shell.insert(shell.end(), args.begin(), args.end());
    platform::StartExtras extras;
    extras.environment = environment;
    platform::ProcessResult r = platform::StartProcess("/bin/sh", shell, false, extras);
    EXPECT_TRUE(r.started);
    if (!r.started) return kStillRunning;
    uint32_t code = 0;
    if (platform::WaitProcess(r.pid, kWaitMs, &code)) return code;
    ::kill(r.pid, SIGKILL);
    platform::WaitProcess(r.pid, kWaitMs, &code);
    return kStillRunning;
  }
  std::string Errors() const { return tree.File("errors.txt"); }
  std::vector<std::string> Said() const { return testsupport::TerminalTexts(Errors()); }

  // Starts a client that connects with a session id and waits until its loop runs.
  int StartRunning() {
    platform::ProcessResult r =
        platform::StartProcess(kClient, {"gw.example", "4433", std::string(32, 'a'), "0"}, false);
    EXPECT_TRUE(r.started);
    background.push_back(r.pid);
    for (uint64_t start = platform::TickCount64(); platform::TickCount64() - start < kWaitMs;) {
      if (ClientLog().find("Entering event loop...") != std::string::npos) return r.pid;
      uint32_t code;
      if (platform::WaitProcess(r.pid, 0, &code)) {
        ADD_FAILURE() << "the client ended early with " << code;
        return -1;
      }
      platform::SleepMs(20);
    }
    ADD_FAILURE() << "the client did not reach its loop";
    return -1;
  }

  // Starts a client without a session id whose user does nothing in the server-address
  // dialog, and waits until the dialog shows; its pid.
  int StartAtTheServerDialog() {
    testsupport::WriteFileBytes(tree.File("ui-script.txt"), "wait 167\n");
    platform::ProcessResult r = platform::StartProcess(kClient, {"gw.example", "443"}, false);
    EXPECT_TRUE(r.started);
    if (!r.started) return -1;
    background.push_back(r.pid);
    for (uint64_t start = platform::TickCount64();
         testsupport::ReadFileBytes(tree.File("ui-script.txt.log")).empty() && platform::TickCount64() - start < kWaitMs;)
      platform::SleepMs(20);
    const std::string done = testsupport::ReadFileBytes(tree.File("ui-script.txt.log"));
    if (done != "done wait 167\n") {
      ADD_FAILURE() << "the server-address dialog did not show: " << done;
      return -1;
    }
    return r.pid;
  }

  std::string Log(const char* name) const {
    return testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File(name)));
  }
  std::string ClientLog() const { return Log("client.log"); }
  std::string UserLog() const { return Log("userlog.log"); }
  std::string Boxes() const { return testsupport::ReadFileBytes(tree.File("boxes.txt")); }
  std::string Ini(const char* section, const char* key) const {
    return platform::GetPrivateProfileString(section, key, "<missing>", 300, tree.File("sslvpn.ini"));
  }

  testsupport::TempTree tree;
  std::vector<int> background;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(ClientProcess, SecondStartEndsWithMinusOneAndShowsTheBoxOnlyWithoutArguments) {
  int first = StartRunning();
  ASSERT_GT(first, 0);
  const std::string clientLog = ClientLog();
  const std::string userLog = UserLog();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"other.example", "443", std::string(32, 'b')},
                                               {"other.example", "443"}, {"notacommand"}}) {
    EXPECT_EQ(RunWithErrors(args, {}), kExitMinusOne);
    // Said on the terminal, since no box says it.
    EXPECT_NE(testsupport::ReadFileBytes(Errors()).find("another client is running already"), std::string::npos)
        << testsupport::ReadFileBytes(Errors());
  }
  EXPECT_EQ(Boxes(), "");
  EXPECT_EQ(Run({}), kExitMinusOne);
  EXPECT_EQ(Count(Boxes(), "Already have a client program is running, can no longer run the program!"), 1u);
  // Where no one sees the windows the box goes to the terminal, never into the first
  // client's log.
  EXPECT_EQ(RunWithErrors({}, {"CORVANE_MESSAGE_BOXES="}), kExitMinusOne);
  EXPECT_NE(testsupport::ReadFileBytes(Errors()).find("can no longer run the program!"), std::string::npos)
      << testsupport::ReadFileBytes(Errors());
  // The refused starts saved nothing and did not disturb the first one, nor wrote into
  // its logs (which would read as if its session had ended).
  EXPECT_EQ(Ini("VpnUser0", "Hostname"), "<missing>");
  uint32_t code = 0;
  EXPECT_FALSE(platform::WaitProcess(first, 0, &code));
  EXPECT_EQ(Count(UserLog(), "client existed with"), Count(userLog, "client existed with"));
  EXPECT_EQ(Count(ClientLog(), "Client exited"), Count(clientLog, "Client exited"));
  EXPECT_EQ(Count(ClientLog(), "Message box"), 0u) << ClientLog();
  EXPECT_EQ(Run({"close"}), 0u);
}

// A second start, whatever its words, touches no file of the running client's: logs an
// administrator made readable to a group stay those files, with none of its lines, and
// the running client goes on writing into them.
TEST_F(ClientProcess, ASecondStartLeavesTheRunningClientsLogsAsTheyAre) {
  int first = StartRunning();
  ASSERT_GT(first, 0);
  struct stat before[2] {};
  const std::string logs[2] = {tree.File("client.log"), tree.File("userlog.log")};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::chmod(logs[i].c_str(), 0640), 0);
    ASSERT_EQ(::stat(logs[i].c_str(), &before[i]), 0);
  }
  const std::vector<std::vector<std::string>> starts = {
      {}, {"notacommand"}, {"other.example", "443"}, {"other.example", "443", std::string(32, 'b'), "0"},
      // Words that this start would have refused with a log line of its own.
      {"other.example", "70000", std::string(32, 'b')}, {"other.example", "443", "-"}};
  for (const auto& args : starts) {
    SCOPED_TRACE(args.empty() ? "no words" : args[0] + " ...");
    EXPECT_EQ(RunWithErrors(args, {}), kExitMinusOne);
    for (int i = 0; i < 2; ++i) {
      struct stat now {};
      ASSERT_EQ(::stat(logs[i].c_str(), &now), 0) << logs[i];
      EXPECT_EQ(now.st_ino, before[i].st_ino) << logs[i] << " was replaced";
      EXPECT_EQ(now.st_mode & 07777, 0640u) << logs[i];
    }
  }
  // The running client writes on; none of the second starts did.
  EXPECT_EQ(Count(ClientLog(), "]SSLVPN Client started\r\n"), 1u) << ClientLog();
  EXPECT_EQ(Count(ClientLog(), "]Command line:"), 0u) << ClientLog();
  EXPECT_EQ(Count(UserLog(), "client existed with"), 0u) << UserLog();
  EXPECT_EQ(Run({"close"}), 0u);
  uint32_t code = 99;
  ASSERT_TRUE(platform::WaitProcess(first, kWaitMs, &code));
  for (int i = 0; i < 2; ++i) {
    struct stat now {};
    ASSERT_EQ(::stat(logs[i].c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before[i].st_ino) << logs[i];
    EXPECT_GT(now.st_size, before[i].st_size) << logs[i] << ": the running client's lines went elsewhere";
  }
  EXPECT_NE(ClientLog().find("]Client exited: 0\r\n"), std::string::npos);
}

// "-" stands for a session id handed over in CORVANE_SESSION: without one the start
// ends at once and says so, and nothing goes to a gateway.
TEST_F(ClientProcess, APlaceholderWithoutAHandedOverSessionEndsTheStart) {
  EXPECT_EQ(RunWithErrors({"gw.example", "4433", "-", "0"}, {}), kExitMinusOne);
  EXPECT_EQ(Said(), std::vector<std::string>{"\"-\" stands for a session id handed over in CORVANE_SESSION, "
                                             "which is not set"});
  EXPECT_EQ(ClientLog().find("Connecting to server"), std::string::npos) << ClientLog();
  EXPECT_EQ(ClientLog().find("Cookie:"), std::string::npos) << ClientLog();
}

// Where no one sees the windows and nothing drives them, a start that needs the login
// dialogs ends at once and says how to start without them; a word that is no command
// gets the command forms too.
TEST_F(ClientProcess, WithoutADisplayAStartThatNeedsTheLoginDialogsEndsAndSaysHow) {
  const std::string needs = kLoginNeedsDisplayLine;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {"no words", {}, {needs}},
      {"host and port", {"gw.example", "443"}, {needs}},
      {"a word that is no command", {"--help"}, {needs, kCommandFormsLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunWithErrors(c.args, {"CORVANE_UI_SCRIPT=", "CORVANE_MESSAGE_BOXES="}), kExitMinusOne);
    EXPECT_EQ(Said(), c.said);
    EXPECT_NE(ClientLog().find("]Client exited: -1\r\n"), std::string::npos);
    std::remove(tree.File("client.log").c_str());
  }
}

// An exit event that cannot be made is no other client: the start says why, in words.
TEST_F(ClientProcess, AnExitEventThatCannotBeMadeIsToldAsSuchNotAsAnotherClient) {
  // A folder every user may write is no place for the programs' names.
  const std::string open = tree.File("open-to-all");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(RunWithErrors({"gw.example", "443", std::string(32, 'c')}, {"CORVANE_EVENT_FOLDER=" + open}),
            kExitMinusOne);
  const std::string errors = testsupport::ReadFileBytes(Errors());
  EXPECT_NE(errors.find("cannot make the client's exit event in " + open + ": Operation not permitted"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("another client"), std::string::npos) << errors;
  EXPECT_NE(ClientLog().find("Client exited: -1"), std::string::npos);
}

TEST_F(ClientProcess, ASessionHandedOverInTheEnvironmentTakesItsPlaceOnTheCommandLine) {
  const std::string session(32, 'e');
  platform::StartExtras extras;
  extras.environment = platform::SessionEnvironment(session);
  platform::ProcessResult r = platform::StartProcess(kClient, {"gw.example", "4433", "-", "0"}, false, extras);
  ASSERT_TRUE(r.started);
  background.push_back(r.pid);
  bool seen = false;
  for (uint64_t start = platform::TickCount64(); !seen && platform::TickCount64() - start < kWaitMs;) {
    seen = ClientLog().find("Cookie: " + session) != std::string::npos;
    uint32_t code;
    if (!seen && platform::WaitProcess(r.pid, 0, &code)) break;
    platform::SleepMs(20);
  }
  EXPECT_TRUE(seen) << ClientLog();
  EXPECT_EQ(Run({"close"}), 0u);
}

// A caller outside the system hands the session id over in the environment, "-" in its
// place on the command line: another user who reads the client's command line from the
// moment it starts never sees the id, nor its environment.
TEST_F(ClientProcess, ASessionHandedOverInTheEnvironmentNeverShowsToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string session = "5e551d0f5e551d0f5e551d0f5e551d0f";
  // The shell waits at the gate until the other user watches, then becomes the client.
  const std::string gate = tree.File("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ASSERT_TRUE(testsupport::GiveTo(gate, testsupport::kOtherUser, 0600));
  ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);
  const std::vector<std::string> words = {kClient, "gw.example", "4433", "-", "0"};
  std::vector<std::string> shell = {"-c", "read _ < \"$0\"; exec \"$@\"", gate};
  shell.insert(shell.end(), words.begin(), words.end());
  std::string started;
  for (const std::string& w : words) started += w + '\0';
  platform::StartExtras extras;
  extras.environment = platform::SessionEnvironment(session);
  constexpr int kStartUnseen = 2;
  int watched = kStartUnseen;
  // The client reads its command line a few milliseconds after its start: a watcher
  // that the scheduler kept away all that time watches the next start.
  for (int attempt = 0; attempt < 3 && watched == kStartUnseen; ++attempt) {
    platform::ProcessResult r = platform::StartProcess("/bin/sh", shell, false, extras);
    ASSERT_TRUE(r.started);
    const std::string proc = "/proc/" + std::to_string(r.pid) + "/";
    watched = testsupport::RunAsUser(testsupport::kOtherUser, [&] {
      const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
      if (opened < 0 || ::write(opened, "\n", 1) != 1) return 5;
      ::close(opened);
      bool sawTheStart = false;
      for (const uint64_t start = platform::TickCount64(); platform::TickCount64() - start < kWaitMs;) {
        char buffer[4096];
        const int fd = ::open((proc + "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 4;  // the process ended
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // Empty for a moment while the exec lays out the new program's arguments.
        const std::string shown(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (shown.find(session) != std::string::npos) return 3;
        if (shown == started) sawTheStart = true;
        // The client has read its command line once the placeholder is gone from it.
        if (shown.starts_with(kClient + '\0') && shown != started) {
          if (::open((proc + "environ").c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 1;
          return sawTheStart ? 0 : kStartUnseen;
        }
      }
      return 4;
    });
    ::kill(r.pid, SIGTERM);
    uint32_t code = 0;
    ASSERT_TRUE(platform::WaitProcess(r.pid, kWaitMs, &code));
  }
  EXPECT_EQ(watched, 0) << "1: its environment is readable; 2: its start went unseen; 3: the id stood on its "
                           "command line; 4: it ended or never read its command line; 5: no gate";
}

TEST_F(ClientProcess, CloseEndsTheRunningClientAndWithoutOneFails) {
  EXPECT_EQ(RunWithErrors({"close"}, {}), kExitMinusOne);
  EXPECT_EQ(Said(), std::vector<std::string>{"no client is running: there is nothing to close"});
  int first = StartRunning();
  ASSERT_GT(first, 0);
  EXPECT_EQ(Run({"CLOSE"}), 0u);
  uint32_t code = 99;
  ASSERT_TRUE(platform::WaitProcess(first, kWaitMs, &code));
  EXPECT_EQ(code, 0u);
  std::string log = ClientLog();
  EXPECT_NE(log.find("]SSLVPN Client started\r\n"), std::string::npos);
  EXPECT_NE(log.find("]Client exited: 0\r\n"), std::string::npos);
  EXPECT_NE(UserLog().find("]client existed with 0\r\n"), std::string::npos);
  // An orderly exit saves the gateway it was started with.
  EXPECT_EQ(Ini("VpnUser0", "Hostname"), "gw.example");
  EXPECT_EQ(Ini("VpnUser0", "Port"), "4433");
  EXPECT_EQ(Run({"Close"}), kExitMinusOne);
}

TEST_F(ClientProcess, StartWithoutSessionIdShowsTheServerDialogAndLeavingItEndsWithZero) {
  EXPECT_EQ(Run({"gw.example", "443"}), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(tree.File("ui-script.txt.log")), "done wait 167\ndone close\n");
  // Host and port alone choose Chinese, also for the exit line.
  EXPECT_NE(UserLog().find("]客户端已退出： 0\r\n"), std::string::npos) << UserLog();
  EXPECT_EQ(ClientLog().find("Entering event loop..."), std::string::npos);
  EXPECT_EQ(Ini("VpnUser0", "Hostname"), "gw.example");
}

TEST_F(ClientProcess, CloseWhileTheServerDialogShowsEndsTheClientWithZero) {
  const int pid = StartAtTheServerDialog();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Run({"close"}), 0u);
  uint32_t code = 99;
  ASSERT_TRUE(platform::WaitProcess(pid, kWaitMs, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ClientLog().find("Entering event loop..."), std::string::npos);
}

// The first login's connections may be reset (by the gateway, or by anything on the
// way): a write there raises SIGPIPE, which must not end the client, from its start on.
TEST_F(ClientProcess, BrokenPipesDoNotEndTheClientBeforeItsFirstLogin) {
  const int pid = StartAtTheServerDialog();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGPIPE), 0);
  EXPECT_EQ(Run({"close"}), 0u);
  uint32_t code = 99;
  ASSERT_TRUE(platform::WaitProcess(pid, kWaitMs, &code));
  EXPECT_EQ(code, 0u) << "ended by signal " << static_cast<int>(code) - 128;
}

// The client runs as root: Qt loads code only from its own folders, whatever folders
// the environment names (Qt tells which folders it looks in).
TEST_F(ClientProcess, QtLooksForPluginsOnlyInItsOwnFolders) {
  const std::string theirs = tree.File("their-plugins");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((theirs + "/platforms").c_str(), 0755), 0);
  EXPECT_EQ(RunWithErrors({"gw.example", "443"}, {"QT_DEBUG_PLUGINS=1", "QT_PLUGIN_PATH=" + theirs,
                                                  "QT_QPA_PLATFORM_PLUGIN_PATH=" + theirs + "/platforms"}),
            0u);
  const std::string lookups = testsupport::ReadFileBytes(Errors());
  EXPECT_NE(lookups.find("checking directory path"), std::string::npos) << "Qt told nothing: " << lookups;
  EXPECT_EQ(lookups.find(theirs), std::string::npos) << lookups;
}

// Run as root with no runtime folder named, Qt would take "runtime-root" in the shared
// temporary folder, where another user has put theirs first.
TEST_F(ClientProcess, QtKeepsItsRuntimeFilesOutOfTheSharedTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const std::string shared = testsupport::SharedTempWithTheirRuntimeFolder(tree.path());
  ASSERT_FALSE(shared.empty());
  {
    testsupport::ScopedVariables unnamed({{"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(RunWithErrors({"gw.example", "443"}, {"TMPDIR=" + shared}), 0u);
  }
  const std::string errors = testsupport::ReadFileBytes(Errors());
  EXPECT_EQ(errors.find("QStandardPaths"), std::string::npos) << errors;
  EXPECT_TRUE(testsupport::IsPrivateFolderOfOurs(tree.File("runtime")));
}

TEST_F(ClientProcess, OneArgumentStartKeepsTheProfilesItDidNotRead) {
  testsupport::WriteFileBytes(tree.File("sslvpn.ini"),
                              "[VpnUser0]\r\nHostname=saved.example\r\nPort=443\r\nLocaltime=100\r\n"
                              "Account=bob\r\nPassword=YWJj\r\nRemember=1\r\n");
  EXPECT_EQ(Run({"notacommand"}), 0u);
  EXPECT_EQ(Ini("VpnUser0", "Hostname"), "saved.example");
  EXPECT_EQ(Ini("VpnUser0", "Localtime"), "100");
  EXPECT_EQ(Ini("VpnUser0", "Password"), "YWJj");
  EXPECT_EQ(Ini("VpnUser1", "Hostname"), "<missing>") << "a start without a gateway saves no profile";
}

TEST_F(ClientProcess, AdapterCommandsFailWithoutTheAdapterTools) {
  EXPECT_EQ(Run({"install"}), kExitMinusOne);
  EXPECT_EQ(Run({"UNINSTALL"}), kExitMinusOne);
  // Commands end before the logs get any line.
  EXPECT_EQ(ClientLog().find("Client exited"), std::string::npos);
}

TEST_F(ClientProcess, APortOutsideItsRangeEndsTheStartWithMinusOne) {
  EXPECT_EQ(Run({"gw.example", "70000", std::string(32, 'a'), "0"}), kExitMinusOne);
  EXPECT_NE(ClientLog().find("the port \"70000\" is not a number from 1 to 65535"), std::string::npos)
      << ClientLog();
  EXPECT_EQ(ClientLog().find("Entering event loop..."), std::string::npos);
  EXPECT_EQ(Ini("VpnUser0", "Hostname"), "<missing>");
}

// SIGTERM, SIGINT and SIGHUP are the system's and the user's requests to end the
// client: each runs the orderly exit as "close" does.
TEST_F(ClientProcess, StopSignalsEndTheClientAsCloseDoes) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    int pid = StartRunning();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    uint32_t code = 99;
    ASSERT_TRUE(platform::WaitProcess(pid, kWaitMs, &code));
    background.clear();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Count(ClientLog(), "]Client exited: 0\r\n"), 1u) << ClientLog();
    EXPECT_EQ(Ini("VpnUser0", "Hostname"), "gw.example") << "the exit saved the settings";
    std::remove(tree.File("client.log").c_str());
  }
}

// The desktop user stops the process that cleans their Firefox traces at the exit, as
// soon as it is theirs: it holds nothing of the client's then, and a second stop
// request ("close" again, SIGTERM) ends the exit at once, with the settings saved,
// "Client exited" logged and the status block "Stopped".
TEST_F(ClientProcess, ASecondStopRequestEndsAnExitThatTheDesktopUserHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const struct {
    const char* name;
    bool signal;
  } cases[] = {{"close again", false}, {"SIGTERM", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree userTree;
    testsupport::DesktopUserStart start(userTree.path());
    ASSERT_TRUE(start.ok());
    const std::string profile = start.home() + ".mozilla/firefox/p.default/";
    ASSERT_EQ(std::system(("mkdir -p '" + profile + "' && touch '" + profile + "cookies.sqlite' && printf "
                           "'[Profile0]\\nIsRelative=1\\nPath=p.default\\n' > '" + start.home() +
                           ".mozilla/firefox/profiles.ini' && chown -R 64012:64012 '" + start.home() + "'")
                              .c_str()),
              0);
    setenv("CORVANE_ETC_ROOT", userTree.File("etc").c_str(), 1);
    setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
    testsupport::WriteFileBytes(tree.File("sslvpn.ini"), "[ClenTraces]\r\nFirfox=1\r\n");
    std::remove(tree.File("client.log").c_str());
    const int pid = StartRunning();
    unsetenv("CORVANE_ETC_ROOT");
    unsetenv("CORVANE_DESKTOP_USER_STOP");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(Run({"close"}), 0u);
    // The cleaning's process, stopped as the user's: a child of the client's.
    const testsupport::StoppedChild held =
        testsupport::FindStoppedChild(pid, testsupport::kDesktopUser, kWaitMs, false);
    ASSERT_GT(held.pid, 0) << "no cleaning stopped as the user";
    // The client's standard descriptors are /dev/null there; besides them it holds only
    // the socket it reports on.
    const testsupport::Descriptors& fds = held.held;
    const std::string shown = testsupport::DescriptorsText(fds);
    EXPECT_EQ(fds.size(), 4u) << shown;
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fds.count(fd) ? fds.at(fd) : "<closed>", "/dev/null") << shown;
    EXPECT_TRUE(fds.size() == 4 && std::prev(fds.end())->second.starts_with("socket:")) << shown;
    const uint64_t asked = platform::TickCount64();
    if (c.signal)
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    else
      ASSERT_EQ(Run({"close"}), 0u);
    uint32_t code = 99;
    ASSERT_TRUE(platform::WaitProcess(pid, kWaitMs, &code));
    const uint64_t took = platform::TickCount64() - asked;
    background.clear();
    EXPECT_LT(took, 5000u) << "the exit waited for the cleaning's limit";
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Count(ClientLog(), "]Client exited: 0\r\n"), 1u) << ClientLog();
    EXPECT_EQ(Ini("VpnUser0", "Hostname"), "gw.example") << "the exit saved the settings";
    int error = 0;
    auto block = platform::SharedMemory::OpenReadOnly(kSharedMemoryName, kSharedStatusSize, &error);
    ASSERT_TRUE(block && block->Map(&error)) << error;
    EXPECT_STREQ(reinterpret_cast<const char*>(block->view().data() + kSharedStatusNameOffset), "Stopped");
    EXPECT_NE(::kill(held.pid, 0), 0) << "the stopped cleaning outlived the client";
    EXPECT_TRUE(testsupport::FileExists(profile + "cookies.sqlite")) << "the held cleaning did nothing";
  }
}
