// The watch over the TCP data tunnel's download, run on a clock of its own against a
// far side that answers echoes (or not) and a download that stops (or not).
#include "client/tunnel/tcp_download_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t kFirst = 0x0A000001;  // candidates, as numbers
constexpr uint32_t kSecond = 0x0A000002;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kStepMs = 100;
constexpr uint64_t kLookMs = 500;
constexpr uint64_t kRttMs = 20;
constexpr DownloadWatchTiming kTiming{3000, 3000};

// The far side and the user's traffic as the watch meets them. Every kStepMs within its
// window a message of the download comes down and the client's answer goes up after it
// (or only one of them); from stallFrom until stallUntil nothing comes down at all, echo
// replies included (held behind a lost large segment when behindGap: the kernel then
// counts what comes behind it out of order). From silentFrom until silentUntil,
// silentTarget answers no echo.
struct World {
  std::vector<uint32_t> answering = {kFirst, kSecond};
  uint64_t stallFrom = kNever;
  uint64_t stallUntil = kNever;
  bool behindGap = false;
  uint32_t silentTarget = 0;
  uint64_t silentFrom = kNever;
  uint64_t silentUntil = kNever;
  bool controlAnswers = true;
  uint64_t downFrom = 0, downUntil = 0;
  uint64_t upFrom = 0, upUntil = 0;
};

class WatchRun {
 public:
  explicit WatchRun(const World& world) : world_(world) {}

  void Start(std::vector<uint32_t> candidates = {kFirst, kSecond}) {
    Carry(watch.Start(candidates, kTiming, now));
  }
  void Open() { Carry(watch.OnOpen(now)); }
  void SetControlAnswers(bool answers) { world_.controlAnswers = answers; }
  void RunUntil(uint64_t until) {
    for (; now < until; now += kStepMs) {
      std::vector<Pending> later;
      for (const Pending& p : pending_) {
        if (p.at > now) {
          later.push_back(p);
        } else if (!Stalled()) {
          watch.NoteDown();
          Carry(watch.OnReply(p.reply, now));
        }
      }
      pending_ = later;
      const bool downloads = now >= world_.downFrom && now < world_.downUntil && !Stalled();
      if (downloads) watch.NoteDown();
      if (now >= world_.upFrom && now < world_.upUntil) watch.NoteUp();
      if (now % kLookMs == 0) Carry(watch.OnLook(now, {world_.controlAnswers, world_.behindGap && Stalled()}));
    }
  }

  TcpDownloadWatch watch;
  uint64_t now = 0;
  std::vector<uint64_t> stalls;  // when the verdict came
  std::vector<uint32_t> echoTargets;
  uint32_t chosen = 0;
  uint32_t noTargetSaid = 0;
  std::vector<uint32_t> silentTargets;  // found silent, in order

 private:
  struct Pending {
    uint64_t at;
    ProbeReply reply;
  };
  bool Stalled() const { return now >= world_.stallFrom && now < world_.stallUntil; }
  void Carry(const DownloadWatchActions& a) {
    for (uint32_t i = 0; i < a.probeCount; ++i) {
      const ProbeRequest& p = a.probes[i];
      EXPECT_EQ(p.size, kTargetEchoBytes) << "an echo small enough for any path";
      echoTargets.push_back(p.target);
      const bool silent = p.target == world_.silentTarget && now >= world_.silentFrom && now < world_.silentUntil;
      if (!silent && std::find(world_.answering.begin(), world_.answering.end(), p.target) != world_.answering.end())
        pending_.push_back({now + kRttMs, ProbeReply{p.target, p.sequence, p.size}});
    }
    if (a.chosenTarget != 0) chosen = a.chosenTarget;
    noTargetSaid += a.noTarget ? 1 : 0;
    if (a.silentTarget != 0) silentTargets.push_back(a.silentTarget);
    if (a.stalled) stalls.push_back(now);
  }

  World world_;
  std::vector<Pending> pending_;
};

TEST(TcpDownloadWatch, OnlyAnEchoThatGetsNoReplyWhileTheControlAnswersMakesAStall) {
  struct Case {
    const char* name;
    World world;
    // The verdict's window (none: never), and the echoes sent at most in 30 s.
    bool stalls;
    uint64_t earliestMs, latestMs;
    size_t maxEchoes;
  };
  // The download comes until 5 s, each message answered by the client.
  World stops;
  stops.downUntil = stops.upUntil = 5000;
  stops.stallFrom = 5000;
  World silentControl = stops;
  silentControl.controlAnswers = false;
  World quiet = stops;
  quiet.stallFrom = kNever;
  World unanswered;
  unanswered.upUntil = 30000;
  World receiving;
  receiving.downUntil = 30000;
  World laterData;  // one packet up at 5 s; the answer comes while the echo waits
  laterData.upFrom = 5000;
  laterData.upUntil = 5100;
  laterData.downFrom = 9000;
  laterData.downUntil = 9100;
  laterData.answering = {};
  World answerCut;  // the first of an answer comes (a handshake's last packet), its rest is lost
  answerCut.upFrom = 1000;
  answerCut.upUntil = 1100;
  answerCut.downFrom = 1100;
  answerCut.downUntil = 1200;
  answerCut.stallFrom = 1200;
  World noTarget = stops;
  noTarget.answering = {};
  // Two echoes choose the target; then a judgement's echoes, one judgement per quiet
  // time and wait at most.
  constexpr size_t kJudgedAgainAndAgain = 2 + kDownloadProbeTries * 30000 / (3000 + 3000);
  const Case cases[] = {
      {"the download stops after the client's last answer went up", stops, true, 11000, 12000,
       kJudgedAgainAndAgain},
      {"only the first of the gateway's answer comes down", answerCut, true, 7000, 8000, kJudgedAgainAndAgain},
      {"it stops while the control connection is silent too: the whole path is down", silentControl, false, 0,
       0, kJudgedAgainAndAgain},
      {"the gateway simply falls quiet: the echo is answered, and asked once", quiet, false, 0, 0, 3},
      {"an upload nothing answers: echoes answered, one per quiet time at most", unanswered, false, 0, 0, 12},
      {"a download alone sends nothing up: nothing is asked after the choice", receiving, false, 0, 0, 2},
      {"data comes down while the echo waits", laterData, false, 0, 0, 30},
      {"no candidate answers: nothing is judged", noTarget, false, 0, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRun run(c.world);
    run.Start();
    run.RunUntil(30000);
    if (c.stalls) {
      ASSERT_FALSE(run.stalls.empty());
      EXPECT_GE(run.stalls.front(), c.earliestMs);
      EXPECT_LE(run.stalls.front(), c.latestMs);
    } else {
      EXPECT_TRUE(run.stalls.empty()) << "a verdict at " << run.stalls.front();
    }
    EXPECT_LE(run.echoTargets.size(), c.maxEchoes);
  }
}

TEST(TcpDownloadWatch, TheFirstCandidateToAnswerIsTheTargetForTheWholeSession) {
  struct Case {
    const char* name;
    std::vector<uint32_t> answering;
    uint32_t chosen;
    uint32_t noTargetSaid;
  };
  const Case cases[] = {
      {"the first answers", {kFirst, kSecond}, kFirst, 0},
      {"only the second answers", {kSecond}, kSecond, 0},
      {"none answers: said once, however often an open tries again", {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.answering = c.answering;
    WatchRun run(world);
    run.Start();
    run.RunUntil(5000);
    EXPECT_EQ(run.chosen, c.chosen);
    EXPECT_EQ(run.watch.target(), c.chosen);
    // Reopens: with a target, it is kept and asked alone; without one, every open
    // chooses anew.
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      const size_t before = run.echoTargets.size();
      run.Open();
      run.RunUntil(run.now + 5000);
      const std::vector<uint32_t> asked(run.echoTargets.begin() + static_cast<ptrdiff_t>(before),
                                        run.echoTargets.end());
      ASSERT_FALSE(asked.empty()) << "an echo is the first thing up a new connection";
      if (c.chosen != 0) {
        EXPECT_EQ(std::count(asked.begin(), asked.end(), c.chosen), static_cast<ptrdiff_t>(asked.size()));
      } else {
        EXPECT_NE(std::count(asked.begin(), asked.end(), kFirst), 0);
        EXPECT_NE(std::count(asked.begin(), asked.end(), kSecond), 0);
      }
      EXPECT_EQ(run.watch.target(), c.chosen);
    }
    EXPECT_EQ(run.noTargetSaid, c.noTargetSaid);
  }
}

TEST(TcpDownloadWatch, WithoutCandidatesNothingIsAskedAndThatIsSaid) {
  WatchRun run(World{});
  run.Start({});
  run.Open();
  run.RunUntil(10000);
  EXPECT_TRUE(run.echoTargets.empty());
  EXPECT_EQ(run.noTargetSaid, 1u);
  EXPECT_FALSE(run.watch.Listening());
}

// What the client's packets went up before a reopen belongs to the old connection: the
// new one is not asked about it.
// A new connection is asked at once: what went up the old one is forgotten, and no
// packet of the user's need go up before a download still held back is seen.
TEST(TcpDownloadWatch, ANewConnectionIsAskedWhetherTheDownloadPassesNow) {
  struct Case {
    const char* name;
    uint64_t stallUntil;
    bool stalls;
  };
  constexpr uint64_t kOpenMs = 8000;
  const Case cases[] = {
      {"the download passes on the new connection", kOpenMs, false},
      {"it is still held back: the reply waits behind a gap", kNever, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.upFrom = 1000;
    world.upUntil = 1100;
    world.stallFrom = 1100;
    world.stallUntil = c.stallUntil;
    world.behindGap = true;
    WatchRun run(world);
    run.Start();
    run.RunUntil(kOpenMs);
    ASSERT_EQ(run.chosen, kFirst);
    ASSERT_EQ(run.stalls.size(), 1u) << "the old connection's download stalled";
    run.stalls.clear();
    const size_t echoes = run.echoTargets.size();
    run.Open();
    run.RunUntil(kOpenMs + 20000);
    if (c.stalls) {
      ASSERT_FALSE(run.stalls.empty());
      EXPECT_LE(run.stalls.front(), kOpenMs + kTiming.replyWaitMs + kLookMs);
    } else {
      EXPECT_TRUE(run.stalls.empty());
      EXPECT_EQ(run.echoTargets.size(), echoes + 1) << "answered at once, and asked no more";
    }
  }
}

// The target stops answering echoes while the user's packets go up unanswered (a ping
// to the target itself): the old connection cannot tell that from a download held back,
// and its judgement stalls once. The first judgement of the connection opened after it
// can: nothing large waits on it, so a reply that neither comes nor waits behind a gap
// was never sent. No verdict then; another candidate is chosen and answers from then on.
TEST(TcpDownloadWatch, ATargetThatFallsSilentIsFoundSilentOnTheNextConnectionAndChosenAgain) {
  struct Case {
    const char* name;
    std::vector<uint32_t> candidates;
    bool narrowed;  // the path narrowed instead: what comes down waits behind a gap
    bool controlAnswers;
    // What the new connection's first judgement finds (the target silent, then chosen
    // again: the new target, or none), and whether it stalls.
    bool silent;
    uint32_t targetAfter;
    bool stalls;
  };
  const Case cases[] = {
      {"nothing comes down the new connection: the target is silent, another is chosen", {kFirst, kSecond}, false,
       true, true, kSecond, false},
      {"the target is the only candidate: asked again, it stays silent, nothing is judged", {kFirst}, false, true,
       true, 0, false},
      {"the reply waits behind a gap: the path is narrow after all", {kFirst, kSecond}, true, true, false, kFirst,
       true},
      {"the control connection is silent too: the whole path is down, nothing is found", {kFirst, kSecond}, false,
       false, false, kFirst, false},
  };
  constexpr uint64_t kSilentMs = 5000;
  // Just after the old connection's verdict (a quiet time and a reply's wait after the
  // silence), as the data tunnel opens its next one.
  constexpr uint64_t kOpenMs = kSilentMs + 3000 + 3000 + kLookMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.upFrom = kSilentMs;
    world.upUntil = kNever;
    if (c.narrowed) {
      world.stallFrom = kSilentMs;
      world.behindGap = true;
    } else {
      world.silentTarget = kFirst;
      world.silentFrom = kSilentMs;
    }
    WatchRun run(world);
    run.Start(c.candidates);
    run.RunUntil(kSilentMs);
    ASSERT_EQ(run.chosen, kFirst);
    run.RunUntil(kOpenMs);
    ASSERT_EQ(run.stalls.size(), 1u) << "the old connection's judgement, asked once before the new one opens";
    run.stalls.clear();
    run.SetControlAnswers(c.controlAnswers);
    const size_t before = run.echoTargets.size();
    run.Open();
    run.RunUntil(kOpenMs + 30000);
    EXPECT_EQ(run.silentTargets, c.silent ? std::vector<uint32_t>{kFirst} : std::vector<uint32_t>{});
    EXPECT_EQ(run.watch.target(), c.targetAfter);
    if (c.stalls) {
      ASSERT_FALSE(run.stalls.empty());
      EXPECT_LE(run.stalls.front(), kOpenMs + kTiming.replyWaitMs + kLookMs) << "the new connection's first";
    } else {
      EXPECT_TRUE(run.stalls.empty()) << "a verdict at " << run.stalls.front();
    }
    if (c.silent && c.candidates.size() > 1) {
      // The silent target is asked no more after the new connection's judgement; the
      // new one is, a judgement per quiet time, each answered.
      const std::vector<uint32_t> asked(run.echoTargets.begin() + static_cast<ptrdiff_t>(before),
                                        run.echoTargets.end());
      EXPECT_EQ(std::count(asked.begin(), asked.end(), kFirst), static_cast<ptrdiff_t>(kDownloadProbeTries));
      EXPECT_GE(std::count(asked.begin(), asked.end(), kSecond), 3);
    }
  }
}

// The target falls silent and the other candidate never answers: the choice that leaves
// the silent one out finds nobody. Once it answers again, the next connection's choice
// asks it as well and takes it: the watch is not lost for the rest of the session.
TEST(TcpDownloadWatch, ATargetLeftOutAfterItFellSilentIsChosenAgainOnceNoOtherAnswers) {
  constexpr uint64_t kSilentMs = 5000;
  constexpr uint64_t kOpenMs = kSilentMs + 3000 + 3000 + kLookMs;
  constexpr uint64_t kBackMs = kOpenMs + 30000;
  World world;
  world.answering = {kFirst};
  world.silentTarget = kFirst;
  world.silentFrom = kSilentMs;
  world.silentUntil = kBackMs;
  world.upFrom = kSilentMs;
  world.upUntil = kNever;
  WatchRun run(world);
  run.Start({kFirst, kSecond});
  run.RunUntil(kOpenMs);
  ASSERT_EQ(run.chosen, kFirst);
  run.Open();
  run.RunUntil(kBackMs);
  ASSERT_EQ(run.silentTargets, std::vector<uint32_t>{kFirst});
  ASSERT_EQ(run.watch.state(), DownloadWatchState::kNoTarget);
  EXPECT_EQ(run.noTargetSaid, 1u);
  run.chosen = 0;
  run.Open();
  run.RunUntil(kBackMs + 5000);
  EXPECT_EQ(run.chosen, kFirst);
  EXPECT_EQ(run.watch.target(), kFirst);
}

// Only a reply to an echo of the choice, from a candidate, makes a target.
TEST(TcpDownloadWatch, OnlyACandidatesReplyToAnEchoOfTheChoiceMakesTheTarget) {
  constexpr uint32_t kStranger = 0x0A0000FE;
  struct Case {
    const char* name;
    uint32_t from;
    int sequenceShift;  // from the choice's first echo
    uint32_t size;
    bool chooses;
  };
  const Case cases[] = {
      {"the reply", kSecond, 0, kTargetEchoBytes, true},
      {"a reply to the choice's last echo", kSecond, 5, kTargetEchoBytes, true},
      {"from an address that is no candidate", kStranger, 0, kTargetEchoBytes, false},
      {"to an echo from before the choice", kSecond, -1, kTargetEchoBytes, false},
      {"to an echo not sent yet", kSecond, 6, kTargetEchoBytes, false},
      {"of another size", kSecond, 0, kTargetEchoBytes + 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpDownloadWatch watch;
    const std::vector<uint32_t> candidates = {kFirst, kSecond};
    // An earlier choice found nobody; the one of a new connection is under way.
    DownloadWatchActions a = watch.Start(candidates, kTiming, 0);
    for (uint64_t now = kLookMs; watch.state() == DownloadWatchState::kChoosingTarget; now += kLookMs)
      watch.OnLook(now, {});
    a = watch.OnOpen(10000);
    ASSERT_EQ(a.probeCount, 2u);
    for (uint64_t now = 10000 + kProbeTimeoutMs; now <= 10000 + 2 * kProbeTimeoutMs; now += kProbeTimeoutMs)
      ASSERT_EQ(watch.OnLook(now, {}).probeCount, 2u);
    const auto sequence = static_cast<uint16_t>(a.probes[0].sequence + c.sequenceShift);
    a = watch.OnReply({c.from, sequence, c.size}, 12100);
    EXPECT_EQ(a.chosenTarget, c.chooses ? c.from : 0u);
    EXPECT_EQ(watch.target(), c.chooses ? c.from : 0u);
  }
}

}  // namespace
