/*
 * Tests the tunnel supervisor thread, the re-login it uses for permanent online, and the opening
 * of the resource page, all against a scripted World. The fixture swaps supervisorHooks for
 * functions that take each session, re-login and login chain result from World's vectors and
 * record every sleep, message box, opened URL and exit request. The global world pointer must
 * point at the fixture's World before any hook runs, and the real hooks are put back in TearDown.
 * Relogin adds stored credentials and a session id. ReloginAgainstGateway puts back the real
 * re-login, login chain, status and cookie hooks and runs them against a local gateway simulator,
 * so only sessions and waits stay scripted.
 */
#include "client/tunnel/supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/login_steps.h"
#include "client/tunnel/connection_state.h"
#include "platform/event.h"
#include "resources/strings.h"
#include "support/client_log.h"
#include "support/login_gateway.h"
#include "support/browser_page.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace {

// A scripted world around the supervisor: session results, sleeps, boxes, exit.
struct World {
  // FakeSession reads results[min(i, size-1)], so {-1} makes every session fail with -1; unless
  // onSession is set, this needs at least one entry.
  std::vector<int> results;       // one per session; the last one repeats
  // Counts started sessions and is also the index into results, taken before the increment.
  size_t sessions = 0;
  std::vector<uint32_t> sleeps;
  std::vector<std::string> boxes;
  bool exitRequested = false;
  size_t stopAfterSessions = 0;   // 0: never
  size_t resetRetriesAtSession = SIZE_MAX;  // emulates a session reaching its main loop
  // Read the same way as results, by FakeRelogin; chainResults below is read the same way by
  // FakeChain.
  std::vector<int> reloginResults;
  size_t relogins = 0;
  std::vector<int> chainResults;
  size_t chains = 0;
  // Text FakeStatus hands back as the gateway's runtime status.
  std::string runtimeStatus;
  int certs = 0;
  std::vector<std::string> urls;
  // The stop waitable passed to each page opening, so a test can check which event ends it.
  std::vector<const platform::Waitable*> openStops;
  int openResult = 42;
  // The event FakeSession sets once stopAfterSessions is reached; World{} clears it, so tests that
  // reset the World set it again.
  platform::Event* stop = nullptr;
  std::vector<std::string> sessionIds;     // the session id each session started with
  std::function<int(size_t)> onSession;    // when set, a session's result
};
// Every hook dereferences this; SetUp points it at the fixture's World and TearDown clears it.
World* world = nullptr;

// The session id is recorded first, then onSession, when set, replaces the result lookup, the
// retry reset and the stop check entirely.
int FakeSession(platform::Event*) {
  world->sessionIds.push_back(ClientSettings.sessionId);
  if (world->onSession) return world->onSession(world->sessions++);
  size_t i = world->sessions++;
  // i is the index before the increment, so resetRetriesAtSession = 3 clears the supervisor's
  // retryCount during the fourth session.
  if (i == world->resetRetriesAtSession) retryCount = 0;
  // Compares the already incremented count, so stopAfterSessions = 1 sets the stop inside the
  // first session.
  if (world->stopAfterSessions && world->sessions >= world->stopAfterSessions) world->stop->Set();
  return world->results[std::min(i, world->results.size() - 1)];
}
int FakeRelogin() {
  size_t i = world->relogins++;
  return world->reloginResults[std::min(i, world->reloginResults.size() - 1)];
}
int FakeChain() {
  size_t i = world->chains++;
  return world->chainResults[std::min(i, world->chainResults.size() - 1)];
}
void FakeSleep(uint32_t ms) { world->sleeps.push_back(ms); }
// Copies runtimeStatus, truncated to capacity, and always reports that the status was fetched.
bool FakeStatus(char* text, uint32_t capacity) {
  std::snprintf(text, capacity, "%s", world->runtimeStatus.c_str());
  return true;
}
// Records the URL and its stop, and returns openResult without opening anything.
int FakeOpen(const char* url, const platform::Waitable* stop) {
  world->urls.push_back(url);
  world->openStops.push_back(stop);
  return world->openResult;
}
// An opening of the page that the desktop user holds until its stop (20 s at most).
struct HeldOpening {
  // Set by HeldOpen when an opening begins; the test waits on it to know the opening runs.
  platform::Event began{true, false};
  std::atomic<int> opens{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> stopped{false};
};
HeldOpening* heldOpening = nullptr;
// Blocks until the stop's descriptor is readable or 20000 ms pass; with a null stop the descriptor
// is -1, which poll ignores, so it runs the full 20 s. stopped tells whether the stop, not the
// timeout, ended it.
int HeldOpen(const char*, const platform::Waitable* stop) {
  ++heldOpening->opens;
  // Cleared at each start, so a test reading false knows this opening is still running.
  heldOpening->returned = false;
  heldOpening->began.Set();
  pollfd p{stop ? stop->fd() : -1, POLLIN, 0};
  heldOpening->stopped = ::poll(&p, 1, 20000) > 0;
  heldOpening->returned = true;
  return 42;
}
int FakeCerts() { return world->certs; }
void Nothing() {}
void FakeExit() { world->exitRequested = true; }
// Answers every box with IDOK, as if the user confirmed it.
int RecordBox(const MessageBoxRequest& r) {
  world->boxes.push_back(r.text);
  return IDOK;
}

class Supervisor : public ::testing::Test {
 protected:
  // Saves the real hooks before replacing them, so TearDown and ReloginAgainstGateway can use
  // them.
  void SetUp() override {
    saved_ = supervisorHooks();
    world = &w_;
    w_.stop = &stop_;
    supervisorHooks() = SupervisorHooks{FakeSession, FakeRelogin, FakeSleep, FakeChain,
                                        FakeStatus,  FakeOpen,    FakeCerts, Nothing,
                                        Nothing,     FakeExit,    nullptr};
    SetMessageBoxPresenter(RecordBox);
    // Zeroing clears every flag, string and credential, so each test sets only what it needs and
    // copied strings end in the zeroes left behind.
    std::memset(&ClientSettings, 0, sizeof ClientSettings);
    ClientSettings.language = kLanguageEnglish;
    SetUiLanguage(kLanguageEnglish);
    // retryCount and ConnectionState are globals that outlive a test, so each test starts them
    // over here.
    retryCount = 0;
    ConnectionState = STATE_CONNECTED;
    // Points the desktop home into the temporary tree, where the resource page file is written.
    testsupport::UseDesktopHome(tree_.File("home"));
  }
  void TearDown() override {
    supervisorHooks() = saved_;
    SetMessageBoxPresenter(nullptr);
    world = nullptr;
  }
  std::string Text(uint32_t id) { return LoadResStringLang(id, kLanguageEnglish); }

  // The messages of the log's lines of one level ("ERROR", "INFOR"), in order.
  std::vector<std::string> Messages(const std::string& levelWord) const {
    std::vector<std::string> found;
    for (const testsupport::LogLine& line : log_.Lines())
      if (line.level == levelWord) found.push_back(line.message);
    return found;
  }

  testsupport::TempTree tree_;
  // Built from tree_, which must therefore stay declared before it: members initialize in
  // declaration order.
  testsupport::ClientLog log_{tree_};
  World w_;
  platform::Event stop_{true, false};
  SupervisorHooks saved_{};
};

// The waits between eight failing sessions: one after each of the first seven failures.
const std::vector<uint32_t> kDelays = {1000, 2000, 5000, 10000, 15000, 30000, 60000};

// With every session at -1, sessions one to seven each fail and are followed by the next delay.
// The eighth failure overflows the retries, so the supervisor logs it, asks for exit and
// disconnects without a box.
TEST_F(Supervisor, SevenFailedSessionsWaitTheGrowingDelaysThenTheEighthQuitsWithoutBox) {
  w_.results = {-1};
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 8u);
  EXPECT_EQ(w_.sleeps, kDelays);
  EXPECT_TRUE(w_.boxes.empty());
  EXPECT_TRUE(w_.exitRequested);
  EXPECT_EQ(ConnectionState.load(), STATE_DISCONNECTED);
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) expected.push_back("Delay sometimes and try again(" + std::to_string(i) + ")!");
  expected.push_back("SSL VPN client quit due to retry number overflow!");
  EXPECT_EQ(Messages("ERROR"), expected);
}

// Sessions 0 to 2 fail with waits of 1000, 2000 and 5000. Session 3 clears retryCount, so its
// failure waits 1000 again, then 2000 and 5000. Session 6 is the seventh, which sets the stop, so
// no seventh wait follows and no exit is asked for.
TEST_F(Supervisor, ASessionThatReachedItsMainLoopRestartsTheDelaysAtOneSecond) {
  w_.results = {-1};
  w_.resetRetriesAtSession = 3;
  w_.stopAfterSessions = 7;
  TunnelSupervisorThread(&stop_);
  EXPECT_EQ(w_.sleeps, (std::vector<uint32_t>{1000, 2000, 5000, 1000, 2000, 5000}));
  EXPECT_FALSE(w_.exitRequested);
}

// Each of these results ends the client after its first session with no wait. Result 0 shows no
// box; the others show the English text of their resource id.
TEST_F(Supervisor, EachQuitReasonShowsItsBoxAndEndsTheClient) {
  const struct {
    int result;
    uint32_t box;  // 0: none
    const char* logged;
  } cases[] = {
      {0, 0, "SSL VPN client quit normally!"},
      {-2, 2012, "SSL VPN client quit due to fatal error!"},
      {-3, 2051, "SSL VPN client quit due to time out!"},
      {-4, 2052, "SSL VPN client quit due to session cacelled!"},
      {-5, 2013, "SSL VPN client quit due to ip pool used up!"},
      {-6, 2053, "SSL VPN client quit due to online time over!"},
      {-7, 2015, "SSL VPN client quit due to don't support permanent online!"},
  };
  // log_ is not cleared between cases, so the lines from errorsBefore onward are the ones this
  // case added; min keeps the offset within the vector.
  size_t errorsBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // Resetting the World clears stop, so it is set again on the next line.
    w_ = World{};
    w_.stop = &stop_;
    w_.results = {c.result};
    EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
    EXPECT_EQ(w_.sessions, 1u);
    EXPECT_TRUE(w_.sleeps.empty());
    if (c.box)
      EXPECT_EQ(w_.boxes, std::vector<std::string>{Text(c.box)});
    else
      EXPECT_TRUE(w_.boxes.empty());
    EXPECT_TRUE(w_.exitRequested);
    const std::vector<std::string> errors = Messages("ERROR");
    EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<long>(std::min(errorsBefore, errors.size())),
                                       errors.end()),
              std::vector<std::string>{c.logged});
    errorsBefore = errors.size();
  }
}

// -12 is not one of the quit results above, so it goes through the full delay sequence and then
// quits like a plain failure.
TEST_F(Supervisor, AnUnknownGatewayResultIsRetriedWithTheNormalDelaysNotAtOnce) {
  w_.results = {-12};
  TunnelSupervisorThread(&stop_);
  EXPECT_EQ(w_.sleeps, kDelays);
  EXPECT_TRUE(w_.exitRequested);
}

// The user certificates are read over a connection to the gateway: a gateway that
// stops answering then must not hold the program's end.
TEST_F(Supervisor, TheCertificateReadAtStartEndsAtTheStopEventAndWithinTheReloginLimits) {
  // Static because the hook is a captureless lambda and cannot refer to a local.
  static LoginRequestLimits seen;
  seen = {};
  supervisorHooks().loadUserCertificates = [] { seen = CurrentLoginRequestLimits(); };
  // Set before the thread starts: no session runs, yet the certificate read still happens, and it
  // must see the stop and the re-login limits.
  stop_.Set();
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(seen.stop, &stop_);
  EXPECT_EQ(seen.connectTimeoutMs, kReloginConnectTimeoutMs);
  EXPECT_EQ(seen.totalTimeoutMs, kReloginRequestTimeoutMs);
  EXPECT_EQ(w_.sessions, 0u);
  EXPECT_EQ(CurrentLoginRequestLimits().stop, nullptr) << "the limits end with the read";
}

// The stop is set inside the first failing session, so no retry follows and the connection state
// is left as it was.
TEST_F(Supervisor, StopBetweenSessionsEndsWithoutQuitting) {
  w_.results = {-1};
  w_.stopAfterSessions = 1;
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 1u);
  EXPECT_FALSE(w_.exitRequested);
  EXPECT_EQ(ConnectionState.load(), STATE_CONNECTED);
}

// A stop request cuts whatever step the session is in short, which may then fail in any
// way: the program is ending, so nothing is tried again and nothing is shown.
TEST_F(Supervisor, ASessionThatAStopRequestEndedIsNeitherRetriedNorReportedWhateverItReturned) {
  // -12 is included beside the quit results, so both the retried and the reported paths are
  // checked.
  for (int result : {-1, -2, -3, -4, -5, -6, -7, -12}) {
    SCOPED_TRACE(result);
    w_ = World{};
    // The previous case left the stop set. stop is not put back into the World because onSession
    // bypasses the path that uses it.
    stop_.Reset();
    w_.onSession = [&](size_t) {
      stop_.Set();
      return result;
    };
    EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
    EXPECT_EQ(w_.sessions, 1u);
    EXPECT_TRUE(w_.sleeps.empty());
    EXPECT_TRUE(w_.boxes.empty());
    EXPECT_FALSE(w_.exitRequested);
  }
}

// Retries never run out: after the seven delays the sequence starts again at 1000, and the tenth
// session's stop ends it after nine waits.
TEST_F(Supervisor, PermanentOnlineNeverRunsOutOfRetries) {
  ClientSettings.AlwaysOnline = 1;
  w_.results = {-1};
  w_.reloginResults = {-1};
  w_.stopAfterSessions = 10;
  TunnelSupervisorThread(&stop_);
  // Nine delays: the tenth session ends on the stop event, and is not followed by one.
  std::vector<uint32_t> expected = kDelays;
  expected.insert(expected.end(), {1000, 2000});
  EXPECT_EQ(w_.sleeps, expected);
  EXPECT_FALSE(w_.exitRequested);
}

// A cancelled session followed by a successful re-login reconnects with no wait; the third
// session's stop ends the run.
TEST_F(Supervisor, PermanentOnlineReconnectsAtOnceAfterARelogin) {
  ClientSettings.AlwaysOnline = 1;
  w_.results = {-4};
  w_.reloginResults = {0};
  w_.stopAfterSessions = 3;
  TunnelSupervisorThread(&stop_);
  EXPECT_EQ(w_.sessions, 3u);
  EXPECT_TRUE(w_.sleeps.empty());
}

// Either refusal ends the client and disconnects it; only -7 shows a box, with the text of
// resource 2015.
TEST_F(Supervisor, PermanentOnlineGivesUpOnReloginRefusals) {
  const struct {
    int relogin;
    std::vector<std::string> boxes;
  } cases[] = {{-2, {}}, {-7, {LoadResStringLang(2015, kLanguageEnglish)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relogin);
    w_ = World{};
    w_.stop = &stop_;
    ClientSettings.AlwaysOnline = 1;
    w_.results = {-1};
    w_.reloginResults = {c.relogin};
    TunnelSupervisorThread(&stop_);
    EXPECT_EQ(w_.boxes, c.boxes);
    EXPECT_TRUE(w_.exitRequested);
    EXPECT_EQ(ConnectionState.load(), STATE_DISCONNECTED);
  }
}

class Relogin : public Supervisor {
 protected:
  void SetUp() override {
    Supervisor::SetUp();
    // The UTF-16 characters are copied without a terminator; the zeroed settings end them.
    std::u16string account = u"alice", password = u"secret";
    std::copy(account.begin(), account.end(), ClientSettings.account);
    std::copy(password.begin(), password.end(), ClientSettings.password);
    std::strcpy(ClientSettings.sessionId, "0123456789abcdef0123456789abcdef");
  }
};

// For each of these statuses the re-login returns -1 at once, with no login chain and no wait.
TEST_F(Relogin, AGatewayThatStillKnowsTheSessionIsRetriedWithoutLogin) {
  for (const char* status : {"", "200", "OK", "1"}) {
    w_.runtimeStatus = status;
    EXPECT_EQ(ReloginForReconnect(), -1) << status;
  }
  EXPECT_EQ(w_.chains, 0u);
  EXPECT_TRUE(w_.sleeps.empty());
}

// With status "18", a login chain at -2 makes the re-login give up after a single 15000 ms wait.
TEST_F(Relogin, WrongStoredPasswordGivesUpAfterOneWait) {
  w_.runtimeStatus = "18";
  w_.chainResults = {-2};
  EXPECT_EQ(ReloginForReconnect(), -2);
  EXPECT_EQ(w_.sleeps, std::vector<uint32_t>{15000});
}

// Status "0" with no stored account: a user certificate gives -7 at once; without one the result
// is -2 after one 15000 ms wait. The login chain runs in neither case, and each path logs its own
// info line.
TEST_F(Relogin, NoStoredAccountWithACertificateIsACertificateLogin) {
  w_.runtimeStatus = "0";
  ClientSettings.account[0] = u'\0';
  w_.certs = 1;
  EXPECT_EQ(ReloginForReconnect(), -7);
  w_.certs = 0;
  w_.sleeps.clear();
  EXPECT_EQ(ReloginForReconnect(), -2);
  EXPECT_EQ(w_.sleeps, std::vector<uint32_t>{15000});
  EXPECT_EQ(w_.chains, 0u);
  EXPECT_EQ(Messages("INFOR"), (std::vector<std::string>{"AUTH is cert,stop reconnect and exit",
                                                         "invalid parameter, so stop reconnect and quit"}));
}

// One wait comes before each of the seven attempts; after 300000 the sequence starts again at
// 15000. Success leaves the session id empty.
TEST_F(Relogin, FailingAttemptsWaitTheReloginDelaysAndForgetTheSession) {
  w_.runtimeStatus = "0";
  w_.chainResults = {-1, -1, -1, -1, -1, -1, 0};
  EXPECT_EQ(ReloginForReconnect(), 0);
  EXPECT_EQ(w_.sleeps, (std::vector<uint32_t>{15000, 60000, 120000, 180000, 300000, 15000, 60000}));
  EXPECT_EQ(ClientSettings.sessionId[0], '\0');
}

// A chain result of 16 ends permanent online with -7 and logs that step's number.
TEST_F(Relogin, AStepTheReloginCannotTakeEndsPermanentOnline) {
  w_.runtimeStatus = "0";
  w_.chainResults = {16};
  EXPECT_EQ(ReloginForReconnect(), -7);
  EXPECT_EQ(Messages("INFOR"), std::vector<std::string>{"Next AUTH is 16,stop reconnect and exit"});
}

TEST_F(Relogin, TheStopEventEndsTheWaitForTheNextAttempt) {
  // With no sleep hook the supervisor's own waits end on the stop event, which is what both parts
  // below check.
  supervisorHooks().sleepMs = nullptr;  // real waits on the stop event
  w_.results = {-1};
  w_.reloginResults = {-1};
  ClientSettings.AlwaysOnline = 1;
  stop_.Set();
  // The thread starts with the stop event set: no session, no wait.
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 0u);
  // A re-login whose first wait comes after the program's stop: the gateway has
  // cancelled the session, and the stop is asked for while its status is fetched. The
  // wait sees it at once instead of sleeping 15 s and logging in.
  stop_.Reset();
  // The real re-login now runs, and the status hook answers "0" while setting the stop, so the
  // wait before the first attempt returns at once and the login chain is never called.
  supervisorHooks().relogin = ReloginForReconnect;
  supervisorHooks().fetchRuntimeStatus = [](char* text, uint32_t capacity) {
    std::snprintf(text, capacity, "0");
    world->stop->Set();
    return true;
  };
  // Non-empty credentials keep the re-login off the empty-account path shown in
  // NoStoredAccountWithACertificateIsACertificateLogin.
  ClientSettings.account[0] = u'a';
  ClientSettings.password[0] = u'p';
  w_.chainResults = {0};
  w_.onSession = [](size_t) { return static_cast<int>(SESSION_CANCELLED); };
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 1u);
  EXPECT_EQ(w_.chains, 0u);
}

// Even with a re-login result waiting, a session ended by the stop event is followed by no
// re-login.
TEST_F(Supervisor, PermanentOnlineDoesNotLogInAgainAfterASessionEndedByTheStopEvent) {
  ClientSettings.AlwaysOnline = 1;
  w_.onSession = [&](size_t) {
    stop_.Set();
    return -1;
  };
  w_.reloginResults = {0};
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 1u);
  EXPECT_EQ(w_.relogins, 0u);
  EXPECT_FALSE(w_.exitRequested);
}

// The re-login as it runs, against the gateway simulator: only the sessions and the
// waits are stand-ins.
class ReloginAgainstGateway : public Supervisor {
 protected:
  void SetUp() override {
    Supervisor::SetUp();
    // A simulator that failed to start aborts the test before any hook is changed.
    ASSERT_TRUE(gateway_.ok());
    auto& hooks = supervisorHooks();
    // Only these four hooks go back to the real ones; sessions, sleeps, page opening and
    // certificates stay scripted.
    hooks.relogin = saved_.relogin;
    hooks.loginChain = saved_.loginChain;
    hooks.fetchRuntimeStatus = saved_.fetchRuntimeStatus;
    hooks.expireSessionCookie = saved_.expireSessionCookie;
    std::strcpy(ClientSettings.host, "127.0.0.1");
    ClientSettings.port = static_cast<uint16_t>(gateway_.port());
    ClientSettings.language = kLanguageEnglish;
    ClientSettings.AlwaysOnline = 1;
    std::u16string account = u"alice", password = u"secret";
    std::copy(account.begin(), account.end(), ClientSettings.account);
    std::copy(password.begin(), password.end(), ClientSettings.password);
  }
  // Logs in as the login window would have before the supervisor started.
  std::string LogIn() {
    // Logs in through the real account login, which stores the new session id in ClientSettings.
    EXPECT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_DONE);
    return ClientSettings.sessionId;
  }
  void ForgetSessions() { gateway_.sim().Command(R"({"cmd": "forget_session"})"); }

  testsupport::LoginGateway gateway_{R"({"accounts": {"alice": {"password": "secret"}}})"};
};

// Session 0 makes the gateway forget its session and returns cancelled. The re-login waits 15000
// ms once and logs in again, then session 1 starts with the new id and sets the stop.
TEST_F(ReloginAgainstGateway, PermanentOnlineLogsInAgainAfterTheGatewayForgetsTheSession) {
  std::string first = LogIn();
  w_.onSession = [&](size_t n) {
    if (n == 0) {
      ForgetSessions();  // the gateway drops the session and cancels it
      return static_cast<int>(SESSION_CANCELLED);
    }
    stop_.Set();
    return static_cast<int>(SESSION_ENDED);
  };
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  ASSERT_EQ(w_.sessionIds.size(), 2u);
  EXPECT_EQ(w_.sessionIds[0], first);
  EXPECT_NE(w_.sessionIds[1], first);
  std::vector<std::string> known = gateway_.Sessions();
  EXPECT_EQ(known, std::vector<std::string>{w_.sessionIds[1]}) << "the second session runs with the new id";
  EXPECT_EQ(w_.sleeps, std::vector<uint32_t>{15000});
  EXPECT_FALSE(w_.exitRequested);
}

// The gateway still holds the session, so the re-login returns -1 and keeps both the stored id and
// the gateway's single session.
TEST_F(ReloginAgainstGateway, AGatewayThatStillKnowsTheSessionIsNotLoggedInTo) {
  std::string first = LogIn();
  EXPECT_EQ(ReloginForReconnect(), -1);
  EXPECT_EQ(std::string(ClientSettings.sessionId), first);
  EXPECT_EQ(gateway_.Sessions().size(), 1u);
}

// The gateway's password is changed after the login, so the re-login's account login fails. The
// client exits after one session, logs both lines and shows no box.
TEST_F(ReloginAgainstGateway, AWrongStoredPasswordEndsPermanentOnlineWithItsMessage) {
  LogIn();
  gateway_.sim().Command(R"({"cmd": "login_set", "settings": {"accounts": {"alice": {"password": "changed"}}}})");
  w_.onSession = [&](size_t) {
    ForgetSessions();
    return static_cast<int>(SESSION_CANCELLED);
  };
  EXPECT_EQ(TunnelSupervisorThread(&stop_), 0);
  EXPECT_EQ(w_.sessions, 1u);
  EXPECT_TRUE(w_.exitRequested);
  EXPECT_TRUE(w_.boxes.empty());
  EXPECT_TRUE(log_.Contains("account or password wrong, so stop reconnect and quit"));
  EXPECT_TRUE(log_.Contains("SSL VPN client quit when reconnecting due to account auth failed!"));
}

TEST_F(ReloginAgainstGateway, OtherRefusalsAreTriedAgainWithTheSessionForgotten) {
  LogIn();
  ForgetSessions();
  // The root path's scripted replies make the re-login wait 15000, 60000 and 120000 before it ends
  // with a session the gateway knows.
  gateway_.Script("/", R"([{"errcode": 13}, {"location": "/sslvpn/sslvpn_simple_res.html"}])");
  EXPECT_EQ(ReloginForReconnect(), 0);
  EXPECT_EQ(w_.sleeps, (std::vector<uint32_t>{15000, 60000, 120000}));
  EXPECT_EQ(gateway_.Sessions().size(), 1u);
  EXPECT_EQ(std::string(ClientSettings.sessionId), gateway_.Sessions()[0]);
}

TEST_F(ReloginAgainstGateway, TheRuntimeStatusIsReadWhateverTheBodyThatComesWithIt) {
  // Only the reason phrase counts: a body larger than the design's 1024-byte buffer,
  // with or without its length, must not hide a cancelled session.
  for (const char* reply : {R"([{"reason": "0", "body_size": 4096}])",
                            R"([{"reason": "0", "body_size": 4096, "chunked": true}])"}) {
    SCOPED_TRACE(reply);
    // Each reply logs in afresh and clears the waits, so each case starts from its own session.
    std::string first = LogIn();
    w_.sleeps.clear();
    ForgetSessions();
    gateway_.Script("/sslvpn/SSLVPN_IP_RUNTIME_CONFIG", reply);
    EXPECT_EQ(ReloginForReconnect(), 0);
    ASSERT_EQ(gateway_.Sessions().size(), 1u);
    EXPECT_NE(std::string(ClientSettings.sessionId), first);
    EXPECT_EQ(std::string(ClientSettings.sessionId), gateway_.Sessions()[0]);
  }
}

TEST_F(ReloginAgainstGateway, ASilentGatewayHoldsTheReloginOnlyUntilTheStopEvent) {
  LogIn();
  supervisorHooks().sleepMs = nullptr;  // real waits on the stop event
  gateway_.Script("/sslvpn/SSLVPN_IP_RUNTIME_CONFIG", R"([{"silent": true}])");
  // The first wait takes the event left by LogIn's own login, so the stopper below waits only for
  // a later one.
  ASSERT_NE(gateway_.sim().WaitEvent("login"), nullptr);  // the login's own
  // Sets the stop once the simulator reports its next login event; the supervisor must then return
  // 0 after its single failing session, without asking for exit.
  std::thread stopper([&] {
    gateway_.sim().WaitEvent("login");
    stop_.Set();
  });
  int r = 0;
  std::thread supervisor([&] {
    platform::Event* stop = &stop_;
    // Set before the supervisor starts in this thread, so the first session already sees it.
    w_.onSession = [](size_t) { return static_cast<int>(SESSION_FAILED); };
    r = TunnelSupervisorThread(stop);
  });
  supervisor.join();
  stopper.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w_.sessions, 1u);
  EXPECT_FALSE(w_.exitRequested);
}

// Each row gives openType, clientLogin and HideRes, and whether exactly one URL is opened for
// them.
TEST_F(Supervisor, TheResourcePageOpensOnlyWhenTheOpenTypeAsksForIt) {
  std::strcpy(ClientSettings.host, "gw.example");
  ClientSettings.port = 4433;
  std::strcpy(ClientSettings.sessionId, "S");
  const struct {
    uint16_t openType;
    uint32_t clientLogin;
    uint8_t hideRes;
    bool opens;
  } cases[] = {{0, 1, 0, false},      {1, 0, 1, true},       {0xFFFF, 0, 0, false},
               {0xFFFF, 1, 0, true},  {0xFFFF, 1, 1, false}, {5, 1, 0, true}};
  for (const auto& c : cases) {
    w_.urls.clear();
    ClientSettings.openType = c.openType;
    ClientSettings.clientLogin = c.clientLogin;
    ClientSettings.HideRes = c.hideRes;
    // Called without a stop here; the second part checks the one passed in.
    OpenLoginRedirectPage();
    EXPECT_EQ(w_.urls.size(), c.opens ? 1u : 0u) << c.openType << " " << c.clientLogin;
  }
  // The second part checks the page's location and target with the Chinese language setting.
  ClientSettings.openType = 1;
  ClientSettings.language = kLanguageChinese;
  w_.urls.clear();
  w_.openStops.clear();
  OpenLoginRedirectPage(&stop_);
  ASSERT_EQ(w_.urls.size(), 1u);
  // The session's stop ends a start the desktop user holds.
  EXPECT_EQ(w_.openStops[0], &stop_);
  // The session id reaches the browser through a page only the user reads.
  EXPECT_EQ(w_.urls[0], tree_.File("home/.cache/corvane/resource-page.html"));
  EXPECT_EQ(testsupport::PageTarget(w_.urls[0]),
            "https://gw.example:4433/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=S&language=1&openType=0");
}

// The session starts the page's opening and goes on at once, however long the user
// holds it; its teardown stops the opening and sees it end. While one runs, no second
// starts (a session would otherwise leave one behind at every reconnect).
TEST_F(Supervisor, TheResourcePageOpensBesideTheSessionAndEndsWithIt) {
  std::strcpy(ClientSettings.host, "gw.example");
  ClientSettings.port = 4433;
  std::strcpy(ClientSettings.sessionId, "S");
  ClientSettings.openType = 1;
  HeldOpening held;
  heldOpening = &held;
  supervisorHooks().openUrl = HeldOpen;
  // Must return while HeldOpen is still polling, so the session goes on at once.
  StartLoginRedirectPage();
  ASSERT_TRUE(held.began.Wait(20000)) << "the page's opening did not begin";
  EXPECT_FALSE(held.returned) << "the session waited for the page's opening";
  // A second start while the first opening runs logs an error and opens nothing.
  StartLoginRedirectPage();
  // Sets the opening's stop and reports whether it ended.
  EXPECT_TRUE(EndLoginRedirectPage()) << "the opening did not end at its stop";
  EXPECT_TRUE(held.stopped);
  EXPECT_EQ(held.opens.load(), 1) << "a second opening ran beside the first";
  EXPECT_EQ(Messages("ERROR"),
            std::vector<std::string>{"The resource page is not opened: the last session's opening has not ended"});

  // Once it has ended, the next session's opening starts.
  held.began.Reset();
  StartLoginRedirectPage();
  EXPECT_TRUE(held.began.Wait(20000));
  EXPECT_TRUE(EndLoginRedirectPage());
  EXPECT_EQ(held.opens.load(), 2);
  // held is a local that is about to go away, so the global is cleared.
  heldOpening = nullptr;
}

}  // namespace
