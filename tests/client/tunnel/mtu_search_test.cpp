#include "client/tunnel/mtu_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFirst = 0x0A000001;  // candidates, as numbers
constexpr uint32_t kSecond = 0x0A000002;
// Packet sizes the datagrams of IPv4 paths carry: 1500 (the first link), 1400, 1280 (the
// base), 1024 and 1000, 576.
constexpr uint32_t kCeiling = 1422;
constexpr uint32_t k1400 = 1326;
constexpr uint32_t kBase = 1214;
constexpr uint32_t k1280 = kBase;
constexpr uint32_t k1024 = 958;
constexpr uint32_t k1000 = 926;
constexpr uint32_t k576 = 510;
constexpr uint64_t kRttMs = 20;
// The model's look at the session's traffic between the search's own events.
constexpr uint64_t kTrafficStepMs = 100;
// A trial's verdict comes this long after its first try, at the latest.
constexpr uint64_t kTrialMs = kTrialTries * kProbeTryMs + kRttMs;

PmtuSizes Sizes() {
  PmtuSizes sizes;
  sizes.base = kBase;
  sizes.steps[0] = k1024;
  sizes.steps[1] = k576;
  sizes.stepCount = 2;
  sizes.ceiling = kCeiling;
  return sizes;
}

// A path and a far side as the search meets them: the largest packet that crosses it at
// a moment (down, and up where that differs), which candidates answer and up to which
// size, random loss each way, whether the session carries traffic (and whether the
// gateway's packets of the adapter's size, or of a fixed size, come with it), and
// whether the path reports what is too large (ICMP). The search runs on this clock
// alone; what it asks of the adapter and what it lets a SYN announce are kept with their
// times.
class PathModel {
 public:
  std::function<uint32_t(uint64_t)> largest = [](uint64_t) { return kCeiling; };
  std::function<uint32_t(uint64_t)> largestUp;  // empty: as largest
  std::vector<uint32_t> answering = {kFirst, kSecond};
  // Candidates that answer echoes up to a size only (others answer every size).
  std::vector<std::pair<uint32_t, uint32_t>> answersUpTo;
  double lossUp = 0;
  double lossDown = 0;
  // A loss of the model's own choosing, on top of the random one: true drops the probe.
  std::function<bool(const ProbeRequest&, uint64_t)> drops = [](const ProbeRequest&, uint64_t) { return false; };
  bool traffic = true;
  bool inbound = false;
  // The gateway's packets of this size (0: none), as a download opened earlier sends.
  uint32_t inboundOf = 0;
  bool reports = false;
  // What the kernel's path MTU gives at a moment.
  std::function<uint32_t(uint64_t)> kernelCeiling = [](uint64_t) { return kCeiling; };

  PmtuSearch search;
  uint64_t now = 0;
  uint32_t adapter = kCeiling;
  struct Change {
    uint64_t at;
    uint32_t size;
    PmtuCause cause;
  };
  std::vector<Change> changes;
  struct Sent {
    uint64_t at;
    uint32_t size;
  };
  std::vector<Sent> sent;          // the probes' sizes, small echoes left out
  // Each change of the limit on what a SYN announces: going up (it sizes what comes
  // down), and coming down (it sizes what goes up).
  std::vector<Sent> synLimits;
  std::vector<Sent> synLimitsDown;
  std::vector<PmtuState> states;
  std::vector<PmtuNote> notes;
  uint32_t probesSent = 0;
  uint32_t chosen = 0;
  uint32_t choices = 0;  // targets chosen, as logged

  void Start(std::vector<uint32_t> candidates) { Carry(search.Start(candidates, Sizes(), adapter, now)); }
  // Runs the search until `until` on the model's clock.
  void RunUntil(uint64_t until) {
    // A search whose deadline stays in the past would hold the clock forever.
    uint32_t standing = 0;
    while (now < until) {
      uint64_t next = std::min(until, now + kTrafficStepMs);
      for (const Reply& r : pending_) next = std::min(next, r.at);
      const uint64_t due = search.NextDueMs();
      if (due != 0) next = std::min(next, std::max(due, now));
      if (next == now && ++standing > 1000) {
        ADD_FAILURE() << "the search's deadline stays at " << due << " while the clock stands at " << now;
        return;
      }
      if (next != now) standing = 0;
      now = next;
      if (traffic) {
        userPackets_ += 10;
        if (inbound && adapter <= largest(now)) search.NoteInbound(adapter);
        if (inboundOf != 0 && inboundOf <= largest(now)) search.NoteInbound(inboundOf);
        NoteSynLimit();
        // The user's packets of the adapter's size meet the narrow link.
        if (reports && adapter > largest(now)) Carry(search.OnReport(largest(now), now));
      }
      std::vector<Reply> ready;
      std::vector<Reply> later;
      for (const Reply& r : pending_) (r.at <= now ? ready : later).push_back(r);
      pending_ = later;
      for (const Reply& r : ready) Carry(search.OnReply(r.reply, now));
      if (due != 0 && now >= due) Carry(search.OnTimer(now, userPackets_, kernelCeiling(now)));
    }
  }
  // The moment the adapter took its last size.
  uint64_t SettledAt() const { return changes.empty() ? 0 : changes.back().at; }
  // The share of [from, to) the adapter spent at size.
  double ShareAt(uint32_t size, uint32_t sizeAtFrom, uint64_t from, uint64_t to) const {
    uint64_t at = 0;
    uint64_t since = from;
    uint32_t held = sizeAtFrom;
    for (const Change& c : changes) {
      if (c.at < from) continue;
      if (held == size) at += c.at - since;
      since = c.at;
      held = c.size;
    }
    if (held == size) at += to - since;
    return static_cast<double>(at) / static_cast<double>(to - from);
  }
  // The limit on what a SYN announces was never above size, from the start until the
  // search settled; 0 (none) since then.
  uint32_t SynLimitAbove(uint32_t size) const {
    for (const Sent& s : synLimits)
      if (s.size == 0 || s.size > size) return s.size;
    return 0;
  }
  uint32_t Notes(PmtuNote note) const { return static_cast<uint32_t>(std::count(notes.begin(), notes.end(), note)); }
  // The last change at or after from, with its cause.
  const Change* LastChange() const { return changes.empty() ? nullptr : &changes.back(); }

 private:
  struct Reply {
    uint64_t at;
    ProbeReply reply;
  };
  bool Lost(double p) { return p > 0 && std::bernoulli_distribution(p)(random_); }
  bool Answers(uint32_t target, uint32_t size) const {
    if (std::find(answering.begin(), answering.end(), target) == answering.end()) return false;
    for (const auto& [who, upTo] : answersUpTo)
      if (who == target && size > upTo) return false;
    return true;
  }
  void NoteSynLimit() {
    const uint32_t up = search.SynLimit(SynWay::kUp), down = search.SynLimit(SynWay::kDown);
    if (synLimits.empty() || synLimits.back().size != up) synLimits.push_back({now, up});
    if (synLimitsDown.empty() || synLimitsDown.back().size != down) synLimitsDown.push_back({now, down});
  }
  void Carry(const PmtuActions& a) {
    if (states.empty() || states.back() != search.state()) states.push_back(search.state());
    NoteSynLimit();
    if (a.chosenTarget != 0) {
      chosen = a.chosenTarget;
      ++choices;
    }
    if (a.note != PmtuNote::kNone) notes.push_back(a.note);
    if (a.adapterSize != 0) {
      adapter = a.adapterSize;
      changes.push_back({now, a.adapterSize, a.cause});
    }
    for (uint32_t i = 0; i < a.probeCount; ++i) {
      const ProbeRequest& p = a.probes[i];
      ++probesSent;
      if (p.size != kTargetEchoBytes) sent.push_back({now, p.size});
      if (drops(p, now) || Lost(lossUp)) continue;
      const uint32_t up = largestUp ? largestUp(now) : largest(now);
      if (p.size > up) {
        // The router's report, about the probe's own datagram.
        if (reports) Carry(search.OnReport(up, now));
        continue;
      }
      if (p.size > largest(now)) continue;
      if (!Answers(p.target, p.size) || Lost(lossDown)) continue;
      pending_.push_back({now + kRttMs, {p.target, p.sequence, p.size}});
    }
    if (states.back() != search.state()) states.push_back(search.state());
    NoteSynLimit();
  }
  std::vector<Reply> pending_;
  uint64_t userPackets_ = 0;
  std::mt19937 random_{20240611};
};

// One trial of size gets no reply, from `from` on: the first kTrialTries probes of size
// are lost, and of the small echoes beside them only the first smallsAnswered come back.
std::function<bool(const ProbeRequest&, uint64_t)> TrialUnanswered(uint32_t size, uint32_t smallsAnswered,
                                                                     uint64_t from) {
  return [size, smallsAnswered, from, probes = 0u, smalls = 0u](const ProbeRequest& p, uint64_t t) mutable {
    if (t < from) return false;
    if (p.size == size && probes < kTrialTries) {
      ++probes;
      return true;
    }
    if (p.size == kTargetEchoBytes && probes > 0 && smalls < kTrialTries) return smalls++ >= smallsAnswered;
    return false;
  };
}

std::string Names(const std::vector<PmtuState>& states) {
  static const char* names[] = {"DISABLED", "CHOOSING_TARGET", "BASE", "SEARCHING", "SEARCH_COMPLETE", "ERROR"};
  std::string text;
  for (PmtuState s : states) text += std::string(text.empty() ? "" : " ") + names[static_cast<int>(s)];
  return text;
}

TEST(PmtuSearch, FindsThePathsSizeFromTheStartAndAfterItNarrowsWithOrWithoutReports) {
  struct Case {
    const char* name;
    uint32_t before;         // the path's largest packet before narrowsAt
    uint32_t after;          // and from then on
    uint64_t narrowsAt;      // 0: from the start
    bool reports;            // ICMP comes back
    uint64_t carriedWithinMs;  // the adapter fits the path from the start or the narrowing on
    uint64_t settledWithinMs;  // ... and holds the path's size
  } cases[] = {
      {"a path that carries the ceiling", kCeiling, kCeiling, 0, false, 0, 0},
      {"a black hole at 1400 from the start", k1400, k1400, 0, false, kTrialMs + 3 * kRttMs, 40000},
      {"a black hole at 1280 from the start", k1280, k1280, 0, false, kTrialMs + 3 * kRttMs, 45000},
      {"a black hole at 1000 from the start", k1000, k1000, 0, false, kTrialMs + 3 * kRttMs, 70000},
      {"a black hole at 576 from the start", k576, k576, 0, false, kTrialMs + 3 * kRttMs, 70000},
      {"1400 from the start, with reports", k1400, k1400, 0, true, 1000, 1000},
      {"1280 from the start, with reports", k1280, k1280, 0, true, 1000, 1000},
      {"1000 from the start, with reports", k1000, k1000, 0, true, 1000, 1000},
      {"576 from the start, with reports", k576, k576, 0, true, 1000, 1000},
      // Found by the next confirmation's trial; the adapter takes the base or a step as
      // soon as one is answered.
      {"a black hole at 1400 from the middle", kCeiling, k1400, 60000, false, 14000, 45000},
      {"a black hole at 1280 from the middle", kCeiling, k1280, 60000, false, 14000, 45000},
      {"a black hole at 1000 from the middle", kCeiling, k1000, 60000, false, 14000, 75000},
      {"a black hole at 576 from the middle", kCeiling, k576, 60000, false, 14000, 75000},
      {"1400 from the middle, with reports", kCeiling, k1400, 60000, true, 1000, 1000},
      {"1000 from the middle, with reports", kCeiling, k1000, 60000, true, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.largest = [&c](uint64_t t) { return t < c.narrowsAt ? c.before : c.after; };
    path.reports = c.reports;
    path.Start({kFirst, kSecond});
    path.RunUntil(c.narrowsAt + 120000);
    EXPECT_EQ(path.adapter, c.after);
    EXPECT_EQ(path.chosen, kFirst);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
    EXPECT_LE(path.SettledAt(), c.narrowsAt + c.settledWithinMs) << Names(path.states);
    // Once it fitted the path, the adapter never went above it again.
    uint64_t fitted = c.after == kCeiling ? 0 : UINT64_MAX;
    for (const PathModel::Change& change : path.changes) {
      if (change.at < c.narrowsAt) continue;
      if (fitted == UINT64_MAX && change.size <= c.after) fitted = change.at;
      if (fitted != UINT64_MAX) {
        EXPECT_LE(change.size, c.after) << "at " << change.at;
      }
    }
    EXPECT_LE(fitted, c.narrowsAt + c.carriedWithinMs);
    // What a SYN may announce: never more than the path carries toward this host until
    // the search sized the path, then the adapter's own size (soon, on a healthy path).
    const uint32_t pathAtStart = c.narrowsAt == 0 ? c.after : c.before;
    uint64_t sizedAt = UINT64_MAX;
    for (const PathModel::Sent& limit : path.synLimits) {
      if (limit.size == 0) {
        sizedAt = std::min(sizedAt, limit.at);
        continue;
      }
      EXPECT_EQ(sizedAt, UINT64_MAX) << "limited again at " << limit.at << " to " << limit.size;
      EXPECT_LE(limit.size, pathAtStart) << "at " << limit.at;
    }
    EXPECT_LE(sizedAt, c.narrowsAt == 0 ? std::max(c.settledWithinMs, 5 * kRttMs) : 5 * kRttMs);
    // What ICMP reported came with a probe's answer, logged as the report's.
    if (c.reports && c.after != kCeiling) {
      ASSERT_NE(path.LastChange(), nullptr);
      EXPECT_EQ(path.LastChange()->cause, PmtuCause::kReport);
    }
  }
}

// The adapter's own size lost in the search: the adapter falls to the largest size
// confirmed right at that verdict, while the search goes on below.
TEST(PmtuSearch, TheAdaptersOwnSizeLostFallsBackAtTheVerdictNotWhenTheSearchIsOver) {
  PathModel path;
  path.largest = [](uint64_t) { return k1400; };
  path.Start({kFirst});
  path.RunUntil(kTrialMs + 10 * kRttMs);
  ASSERT_FALSE(path.changes.empty()) << "still at the ceiling the path drops";
  EXPECT_EQ(path.changes[0].size, kBase);
  EXPECT_EQ(path.search.state(), PmtuState::kSearching);
  path.RunUntil(120000);
  EXPECT_EQ(path.adapter, k1400);
}

TEST(PmtuSearch, UnderRandomLossTheSizeStaysThePathsAndNeverFallsBelowIt) {
  struct Case {
    const char* name;
    double loss;           // each way
    uint32_t pathSize;     // a black hole above it
    uint64_t hours;
    double shareAtSize;    // of the time after the first minute, at least
    uint32_t fallsBelow;   // changes below the path's size, at most
  } cases[] = {
      {"5% each way, a 1500 path", 0.05, kCeiling, 4, 1.0, 0},
      {"10% each way, a 1500 path", 0.10, kCeiling, 4, 1.0, 0},
      {"10% each way, a 1400 path", 0.10, k1400, 4, 1.0, 0},
      // Half a second a minute below: a false loss comes back up with its recheck.
      {"20% each way, a 1500 path", 0.20, kCeiling, 2, 0.99, 4},
      {"20% each way, a 1400 path", 0.20, k1400, 2, 0.99, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.lossUp = path.lossDown = c.loss;
    path.largest = [&c](uint64_t) { return c.pathSize; };
    path.Start({kFirst, kSecond});
    path.RunUntil(120000);
    ASSERT_EQ(path.adapter, c.pathSize);
    const size_t settled = path.changes.size();
    const uint64_t end = 120000 + c.hours * 3600000;
    path.RunUntil(end);
    EXPECT_GE(path.ShareAt(c.pathSize, c.pathSize, 120000, end), c.shareAtSize);
    uint32_t below = 0;
    for (size_t i = settled; i < path.changes.size(); ++i) below += path.changes[i].size < c.pathSize ? 1 : 0;
    EXPECT_LE(below, c.fallsBelow);
    EXPECT_EQ(path.adapter, c.pathSize);
    for (size_t i = settled; i < path.changes.size(); ++i) EXPECT_LE(path.changes[i].size, c.pathSize);
  }
}

// A stretch where nearly everything is lost, small echoes too: a confirmation that gets
// no answer then tells nothing of the size.
TEST(PmtuSearch, ALostConfirmationWhileTheSmallEchoesAreLostTooChangesNothing) {
  PathModel path;
  path.Start({kFirst});
  path.RunUntil(10000);
  ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
  // For a minute every probe is lost, and all but one small echo in four.
  uint32_t smalls = 0;
  path.drops = [&smalls](const ProbeRequest& p, uint64_t t) {
    if (t < 10000 || t >= 70000) return false;
    return p.size != kTargetEchoBytes || smalls++ % 4 != 0;
  };
  path.RunUntil(120000);
  EXPECT_TRUE(path.changes.empty()) << "moved to " << path.changes.front().size;
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
}

// A target that stops answering says nothing of the path: the adapter keeps its size,
// another target is chosen, and with none left the choice is asked again while traffic
// flows, a few echoes at a time.
TEST(PmtuSearch, ASilentTargetKeepsTheSizeAnotherIsChosenAndWithNoneLeftTheChoiceIsAskedAgain) {
  PathModel path;
  path.Start({kFirst, kSecond});
  path.RunUntil(10000);
  ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
  ASSERT_EQ(path.chosen, kFirst);
  path.answering = {kSecond};
  path.RunUntil(60000);
  EXPECT_EQ(path.chosen, kSecond);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
  EXPECT_EQ(path.Notes(PmtuNote::kSilentTarget), 1u);
  path.answering.clear();
  path.RunUntil(120000);
  EXPECT_EQ(path.search.state(), PmtuState::kError);
  EXPECT_EQ(path.Notes(PmtuNote::kSilentTarget), 2u);
  EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 1u);
  const uint32_t sent = path.probesSent;
  path.RunUntil(420000);
  EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 1u) << "each retry logged again";
  EXPECT_LE(path.probesSent - sent, 5 * 2 * kMaxProbes * 2) << "more than a choice every 30 s";
  EXPECT_GT(path.probesSent, sent) << "the choice is not asked again";
  EXPECT_TRUE(path.changes.empty()) << "silence moved the adapter";
  path.answering = {kFirst};
  path.chosen = 0;
  path.RunUntil(480000);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
  EXPECT_EQ(path.chosen, kFirst) << "the target that answers again goes unsaid";
  EXPECT_TRUE(path.changes.empty());
  // A search completed since: the retries are over, and a target that falls silent
  // again is told again, as is a choice that finds none.
  path.answering.clear();
  path.RunUntil(540000);
  EXPECT_EQ(path.search.state(), PmtuState::kError);
  EXPECT_EQ(path.Notes(PmtuNote::kSilentTarget), 3u);
  EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 2u);
}

// The target falls silent just as the path narrows below the base. Once it answers
// again, the base lost shows the narrowing: the adapter takes the step answered and the
// search goes on below the base; what an earlier search confirmed above it no longer
// stands.
TEST(PmtuSearch, ATargetSilentAsThePathNarrowsBelowTheBaseLeavesNothingConfirmedAboveIt) {
  struct Case {
    const char* name;
    uint32_t after;
  } cases[] = {
      {"a black hole at 1000", k1000},
      {"a black hole at 576", k576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.Start({kFirst});
    path.RunUntil(10000);
    ASSERT_EQ(path.adapter, kCeiling);
    path.largest = [&c](uint64_t) { return c.after; };
    // Nothing is answered until the target was found silent.
    path.drops = [&path](const ProbeRequest&, uint64_t) { return path.Notes(PmtuNote::kSilentTarget) == 0; };
    path.RunUntil(120000);
    EXPECT_EQ(path.Notes(PmtuNote::kSilentTarget), 1u);
    EXPECT_EQ(path.adapter, c.after);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
    for (const PathModel::Change& change : path.changes) EXPECT_LE(change.size, c.after) << "at " << change.at;
  }
}

// The first candidate answers small echoes only: the base goes to every candidate, and
// the one that answers it sizes the path.
TEST(PmtuSearch, ATargetThatAnswersSmallEchoesOnlyGivesWayToOneThatAnswersTheBase) {
  PathModel path;
  path.answersUpTo = {{kFirst, 1000}};
  path.Start({kFirst, kSecond});
  path.RunUntil(30000);
  EXPECT_EQ(path.chosen, kSecond);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
  EXPECT_TRUE(path.changes.empty());
}

// Every target refuses echoes above 400 bytes, on a path that carries the ceiling and
// with no packet of the gateway's to show it: not even the smallest step is answered.
// That is the targets' limit (no path is so narrow), not a black hole: the adapter keeps
// its size through the retries of ERROR.
TEST(PmtuSearch, ATargetThatRefusesEvenTheSmallestStepLeavesTheAdapterAsItIs) {
  PathModel refusing;
  refusing.answersUpTo = {{kFirst, 400}, {kSecond, 400}};
  refusing.Start({kFirst, kSecond});
  refusing.RunUntil(5 * kRetryIntervalMs);
  EXPECT_EQ(refusing.search.state(), PmtuState::kError);
  EXPECT_TRUE(refusing.changes.empty()) << "adapter moved to " << refusing.adapter;
  EXPECT_EQ(refusing.Notes(PmtuNote::kTargetUnfit), 1u);
}

// A target that answered the adapter's size stops answering anything above 300 bytes in
// the middle of the session. Where the path still shows it carries large packets (the
// gateway's packets of the base's size arrive, or another candidate answers), the
// adapter goes no lower than the base and the log says what was seen; where nothing
// shows it, the path may have narrowed to nothing and the smallest step is all that is
// left.
TEST(PmtuSearch, ATargetThatStopsAnsweringLargeEchoesTakesTheAdapterNoLowerThanTheBaseWhileThePathCarriesThem) {
  struct Case {
    const char* name;
    uint32_t path;                  // a black hole above it from the start
    std::vector<uint32_t> refusing;  // from kRefusesAt on
    bool inbound;                   // the gateway's packets of the adapter's size
    uint32_t adapter;               // afterwards
    uint32_t least;                 // the least it took since
    PmtuNote note;
  } cases[] = {
      {"nothing shows the path carrying more", kCeiling, {kFirst, kSecond}, false, k576, k576,
       PmtuNote::kTargetUnfit},
      {"the gateway's packets of the adapter's size arrive", kCeiling, {kFirst, kSecond}, true, kBase, kBase,
       PmtuNote::kTargetRefusesLarge},
      {"the gateway's packets of just the base's size arrive", k1280, {kFirst, kSecond}, true, kBase, kBase,
       PmtuNote::kTargetRefusesLarge},
      {"another candidate answers them", kCeiling, {kFirst}, false, kCeiling, kBase, PmtuNote::kNone},
  };
  constexpr uint64_t kRefusesAt = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.largest = [&c](uint64_t) { return c.path; };
    path.inbound = c.inbound;
    path.Start({kFirst, kSecond});
    path.RunUntil(kRefusesAt);
    ASSERT_EQ(path.adapter, c.path);
    ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
    for (uint32_t who : c.refusing) path.answersUpTo.push_back({who, 300});
    const size_t before = path.changes.size();
    path.RunUntil(kRefusesAt + 2 * kRetryIntervalMs);
    EXPECT_EQ(path.adapter, c.adapter);
    for (size_t i = before; i < path.changes.size(); ++i) EXPECT_GE(path.changes[i].size, c.least);
    if (c.note != PmtuNote::kNone) {
      EXPECT_EQ(path.Notes(c.note), 1u);
    } else {
      EXPECT_EQ(path.chosen, kSecond);
    }
  }
}

// Every target answers small echoes only (up to 400 bytes), while the gateway's packets
// of full size arrive: no black hole but the target's own limit, so ERROR, where the
// kernel's knowledge applies. A short ICMP narrowing lowers the adapter; once the kernel has
// forgotten it, the raise brings it back while traffic flows, its deadline kept across
// the choices asked again meanwhile.
TEST(PmtuSearch, AnErrorRaiseComesBackUpWhileTrafficFlowsOnceTheKernelForgets) {
  constexpr uint32_t k1300 = 1230;
  PathModel path;
  path.answersUpTo = {{kFirst, 400}, {kSecond, 400}};
  path.inbound = true;
  path.reports = true;
  path.largest = [](uint64_t t) { return t >= 60000 && t < 70000 ? k1300 : kCeiling; };
  path.kernelCeiling = [](uint64_t t) { return t >= 60000 && t < 660000 ? k1300 : kCeiling; };
  path.Start({kFirst, kSecond});
  path.RunUntil(59000);
  ASSERT_EQ(path.search.state(), PmtuState::kError);
  EXPECT_EQ(path.Notes(PmtuNote::kTargetUnfit), 1u);
  path.RunUntil(61000);
  ASSERT_EQ(path.adapter, k1300);
  EXPECT_EQ(path.LastChange()->cause, PmtuCause::kReport);
  path.RunUntil(60000 + 2 * kRaiseIntervalMs + 10000);
  EXPECT_EQ(path.adapter, kCeiling);
  ASSERT_NE(path.LastChange(), nullptr);
  EXPECT_EQ(path.LastChange()->cause, PmtuCause::kKernel);
  EXPECT_EQ(path.Notes(PmtuNote::kTargetUnfit), 1u) << "each retry logged again";
  EXPECT_EQ(path.choices, 1u) << "each retry's choice logged again";
}

// A black hole the search measured, then the target falls silent for a quiet spell: the
// kernel knows no narrower path, but the raise stops short of the black hole. A probe
// that answers above it later lifts the cap.
TEST(PmtuSearch, ARaiseNeverGoesAboveABlackHoleProbesFoundUntilAProbeAnswersAbove) {
  PathModel path;
  path.largest = [](uint64_t) { return k1400; };
  path.Start({kFirst});
  path.RunUntil(60000);
  ASSERT_EQ(path.adapter, k1400);
  path.answering.clear();
  path.RunUntil(90000);
  ASSERT_EQ(path.search.state(), PmtuState::kError);
  path.traffic = false;
  path.RunUntil(90000 + 3 * kRaiseIntervalMs);
  EXPECT_EQ(path.adapter, k1400) << "raised above what the path carries";
  // The path widens and the target answers again: the next look above finds it.
  path.largest = [](uint64_t) { return kCeiling; };
  path.answering = {kFirst};
  path.traffic = true;
  path.RunUntil(90000 + 5 * kRaiseIntervalMs);
  EXPECT_EQ(path.adapter, kCeiling);
}

// A validated report lowered the adapter, and the path widened again unseen: the raise
// that looks above the adapter forgets the report. Here the target falls silent as the
// raise begins, ERROR follows the kernel's path MTU back up, and when the target answers
// again, over a path too lossy to tell anything above the report's size, the adapter
// stays where the kernel put it: the report, older than the raise, excludes nothing.
TEST(PmtuSearch, AReportExcludesNothingOnceARaiseLookedAboveIt) {
  constexpr uint32_t k1300 = 1230;
  PathModel path;
  path.largest = [](uint64_t t) { return t >= 10000 && t < 20000 ? k1300 : kCeiling; };
  path.Start({kFirst});
  path.RunUntil(10000);
  ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
  path.reports = true;
  path.RunUntil(20000);
  path.reports = false;
  ASSERT_EQ(path.adapter, k1300);
  ASSERT_EQ(path.LastChange()->cause, PmtuCause::kReport);
  // The raise's look above: the target falls silent as it begins, until the kernel's
  // path MTU took the adapter back up in ERROR.
  path.drops = [&path](const ProbeRequest&, uint64_t) { return path.search.state() != PmtuState::kSearchComplete; };
  path.RunUntil(path.SettledAt() + 2 * kRaiseIntervalMs + 60000);
  ASSERT_EQ(path.search.state(), PmtuState::kError) << Names(path.states);
  ASSERT_EQ(path.adapter, kCeiling);
  ASSERT_EQ(path.LastChange()->cause, PmtuCause::kKernel);
  // The target answers again; above the report's size only one small echo in four
  // comes back beside the probes, none of which is answered.
  uint32_t lastSize = 0;
  uint32_t smalls = 0;
  path.drops = [&lastSize, &smalls](const ProbeRequest& p, uint64_t) {
    if (p.size != kTargetEchoBytes) {
      lastSize = p.size;
      return p.size > k1300;
    }
    return lastSize > k1300 && smalls++ % 4 != 0;
  };
  const size_t changes = path.changes.size();
  path.RunUntil(path.now + 120000);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
  EXPECT_EQ(path.changes.size(), changes) << "moved to " << path.adapter;
}

TEST(PmtuSearch, AValidatedReportMovesTheAdapterOnlyOnceAProbeOfItsSizeIsAnswered) {
  struct Case {
    const char* name;
    uint32_t reported;
    uint32_t pathLargest;       // from the report on
    std::vector<uint32_t> answering;
    uint32_t adapter;           // afterwards
  } cases[] = {
      {"answered: the adapter takes the report's size", k1400, kCeiling, {kFirst}, k1400},
      {"below the base, on a path that carries more: probes bring it back", k576, kCeiling, {kFirst}, kCeiling},
      {"the target is silent: nothing moves", k1400, kCeiling, {}, kCeiling},
      {"no smaller than the adapter: nothing moves", kCeiling, kCeiling, {kFirst}, kCeiling},
      {"the report's size lost too: the path is narrower still", k1400, kBase, {kFirst}, kBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.Start({kFirst});
    path.RunUntil(10000);
    ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
    path.largest = [&c](uint64_t) { return c.pathLargest; };
    path.answering = c.answering;
    PmtuActions a = path.search.OnReport(c.reported, path.now);
    EXPECT_EQ(a.adapterSize, 0u) << "moved on the report alone";
    path.RunUntil(60000);
    EXPECT_EQ(path.adapter, c.adapter);
  }
}

TEST(PmtuSearch, WithoutATargetAReportLowersTheAdapterAtOnceButNeverBelowTheBase) {
  PmtuSearch search;
  ASSERT_EQ(search.Start(std::span<const uint32_t>(), Sizes(), kCeiling, 0).note, PmtuNote::kNoTarget);
  PmtuActions a = search.OnReport(k1400, 10);
  EXPECT_EQ(a.adapterSize, k1400);
  EXPECT_EQ(a.cause, PmtuCause::kReport);
  a = search.OnReport(k576, 20);
  EXPECT_EQ(a.adapterSize, kBase);
  EXPECT_EQ(search.OnReport(k576, 30).adapterSize, 0u);
}

// A download runs with full-size packets all along (its connection opened before), and
// the path narrows to 1000 on the way up only, or on both ways: the gateway's packets
// show the way down, never the way the user's packets go, so the probes find the
// narrower way as they do on a quiet download.
TEST(PmtuSearch, TheGatewaysPacketsProveTheWayDownOnlyAndADownloadMasksNoBlackHoleUp) {
  struct Case {
    const char* name;
    uint32_t down, up;  // from kNarrowsAt on
  } cases[] = {
      {"up only", kCeiling, k1000},
      {"up only, to 1400", kCeiling, k1400},
      {"both ways", k1000, k1000},
  };
  constexpr uint64_t kNarrowsAt = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.inboundOf = kCeiling;
    path.largest = [&c](uint64_t t) { return t < kNarrowsAt ? kCeiling : c.down; };
    path.largestUp = [&c](uint64_t t) { return t < kNarrowsAt ? kCeiling : c.up; };
    path.Start({kFirst});
    path.RunUntil(kNarrowsAt);
    ASSERT_EQ(path.adapter, kCeiling);
    path.RunUntil(kNarrowsAt + kConfirmIntervalMs + 2 * kTrialMs);
    EXPECT_LE(path.adapter, c.up) << "the user's packets up still do not fit";
    path.RunUntil(kNarrowsAt + 120000);
    EXPECT_EQ(path.adapter, c.up);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
  }
}

// A path wider down than up, the gateway's packets of the first link's size arriving
// from the start while probes that large never get up: until the path is sized, a SYN
// going up may announce what the gateway's packets showed (it sizes what comes down),
// one coming down what the probes answered and no more (it sizes what the user's host
// sends up). Both limits end together once the path is sized.
TEST(PmtuSearch, BeforeThePathIsSizedTheGatewaysPacketsLiftOnlyTheLimitOfSynsGoingUp) {
  struct Case {
    const char* name;
    uint32_t up;
  } cases[] = {
      {"up to 1000", k1000},
      {"up to 1280", k1280},
      {"up to 576", k576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.inboundOf = kCeiling;
    path.largestUp = [&c](uint64_t) { return c.up; };
    path.Start({kFirst});
    path.RunUntil(2 * kTrialMs);
    ASSERT_NE(path.search.state(), PmtuState::kSearchComplete) << "sized before a probe could be lost";
    EXPECT_EQ(path.search.SynLimit(SynWay::kUp), kCeiling);
    EXPECT_GE(path.search.SynLimit(SynWay::kDown), k576);
    EXPECT_LE(path.search.SynLimit(SynWay::kDown), c.up);
    path.RunUntil(120000);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
    EXPECT_EQ(path.adapter, c.up);
    // Before the path was sized, a SYN coming down could announce what probes carried up.
    uint32_t mostDown = 0;
    for (const PathModel::Sent& limit : path.synLimitsDown) {
      EXPECT_LE(limit.size, c.up) << "at " << limit.at;
      mostDown = std::max(mostDown, limit.size);
    }
    EXPECT_EQ(mostDown, c.up) << "a SYN coming down held below the sizes probes carried up";
    ASSERT_FALSE(path.synLimits.empty());
    ASSERT_FALSE(path.synLimitsDown.empty());
    EXPECT_EQ(path.synLimits.back().size, 0u);
    EXPECT_EQ(path.synLimitsDown.back().size, 0u);
    EXPECT_EQ(path.synLimits.back().at, path.synLimitsDown.back().at) << "one way limited after the other was lifted";
  }
}

// A loss of the adapter's size that does not repeat (the probes of one confirmation
// lost): with the small echoes beside at least three of its tries answered, it is a
// loss, and the size lost is tried again first, as soon as the base is answered, the
// adapter taking it back with nothing tried between; with fewer answered the path is
// too lossy to tell and nothing moves.
TEST(PmtuSearch, AfterALostConfirmationTheSizeLostIsTriedAgainFirst) {
  struct Case {
    const char* name;
    uint32_t smallsAnswered;  // of the confirmation's eight tries
    bool lost;
  } cases[] = {
      {"every small echo answered", kTrialTries, true},
      {"three small echoes answered", 3, true},
      {"two small echoes answered", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.Start({kFirst});
    path.RunUntil(10000);
    ASSERT_EQ(path.adapter, kCeiling);
    path.drops = TrialUnanswered(kCeiling, c.smallsAnswered, 10000);
    path.RunUntil(60000);
    if (!c.lost) {
      EXPECT_TRUE(path.changes.empty()) << "moved to " << path.changes.front().size;
      EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
      continue;
    }
    ASSERT_FALSE(path.changes.empty());
    EXPECT_EQ(path.changes.front().size, kBase);
    const uint64_t fell = path.changes.front().at;
    const auto next = std::find_if(path.sent.begin(), path.sent.end(),
                                   [fell](const PathModel::Sent& p) { return p.at >= fell && p.size > kBase; });
    ASSERT_NE(next, path.sent.end());
    EXPECT_EQ(next->size, kCeiling) << "another size tried before the one lost";
    EXPECT_EQ(path.adapter, kCeiling);
    EXPECT_EQ(path.changes.size(), 2u);
  }
}

// What a trial found lost, or too lossy to tell, is not tried again in the same search:
// a confirmation lost where the base is lost too (the path narrowed below it) is not
// tried once more, nor is a size whose trial was too lossy to tell.
TEST(PmtuSearch, ASizeLostOrTooLossyToTellIsNotTriedAgainInTheSameSearch) {
  struct Case {
    const char* name;
    uint32_t after;      // the path's largest packet from `from` on (the ceiling before)
    uint64_t from;
    uint32_t smallsAnswered;  // beside the tries of the ceiling's first trial from `from` on
    bool traffic;
  } cases[] = {
      {"the path narrows below the base: the confirmation's loss", k1000, 60000, kTrialTries, true},
      // No traffic: no confirmation probes the adapter's size, the ceiling, later.
      {"the first look at the ceiling too lossy to tell", kCeiling, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.traffic = c.traffic;
    path.largest = [&c](uint64_t t) { return t < c.from ? kCeiling : c.after; };
    if (c.smallsAnswered < kTrialTries) path.drops = TrialUnanswered(kCeiling, c.smallsAnswered, c.from);
    path.Start({kFirst});
    path.RunUntil(c.from + 120000);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
    const auto ceilings = std::count_if(path.sent.begin(), path.sent.end(), [&c](const PathModel::Sent& p) {
      return p.at >= c.from && p.size == kCeiling;
    });
    EXPECT_EQ(ceilings, kTrialTries) << "the ceiling tried again";
  }
}

// Each open of the UDP tunnel starts the search again: nothing the search before it
// carried holds over, neither the sizes it meant to try first nor its ERROR's retries.
TEST(PmtuSearch, ANewStartForgetsWhatTheSearchBeforeItCarried) {
  // A report came while the target was chosen, and the tunnel opened again.
  PathModel reported;
  reported.Start({kFirst});
  reported.search.OnReport(k1400, reported.now);
  reported.Start({kFirst});
  reported.RunUntil(60000);
  const auto above = std::find_if(reported.sent.begin(), reported.sent.end(),
                                  [](const PathModel::Sent& p) { return p.size > kBase; });
  ASSERT_NE(above, reported.sent.end());
  EXPECT_EQ(above->size, kCeiling) << "the report before the start tried first";
  EXPECT_EQ(reported.adapter, kCeiling);
  // No candidate answered through the quick retries, and the tunnel opened again.
  PathModel unanswered;
  unanswered.answering.clear();
  unanswered.Start({kFirst, kSecond});
  unanswered.RunUntil(30000);
  ASSERT_EQ(unanswered.Notes(PmtuNote::kNoTarget), 1u);
  unanswered.Start({kFirst, kSecond});
  unanswered.RunUntil(60000);
  EXPECT_EQ(unanswered.Notes(PmtuNote::kNoTarget), 2u) << "the new start's choice taken for a retry";
}

TEST(PmtuSearch, AQuietSessionIsNotProbedAndAWiderPathIsUsedAgainOnlyAfterTheRaiseInterval) {
  PathModel path;
  path.largest = [](uint64_t t) { return t < 60000 ? k1400 : kCeiling; };
  path.Start({kFirst});
  path.RunUntil(55000);
  ASSERT_EQ(path.adapter, k1400);
  const uint64_t settled = path.SettledAt();
  // Quiet from 55 s on: once the confirmation of the traffic before is over, no probe
  // goes, neither a confirmation nor a look above, though the path widened at 60 s.
  path.traffic = false;
  path.RunUntil(55000 + kConfirmIntervalMs + kTrialMs);
  const uint32_t sent = path.probesSent;
  path.RunUntil(settled + kRaiseIntervalMs + 60000);
  EXPECT_EQ(path.probesSent, sent);
  EXPECT_EQ(path.adapter, k1400);
  // With traffic again, the next look above finds the wider path, and not before.
  path.traffic = true;
  path.RunUntil(settled + 2 * kRaiseIntervalMs - 1000);
  EXPECT_EQ(path.adapter, k1400) << "looked above the adapter's size too soon";
  path.RunUntil(settled + 2 * kRaiseIntervalMs + 10000);
  EXPECT_EQ(path.adapter, kCeiling);
}

TEST(PmtuSearch, TheTargetIsTheFirstCandidateThatAnswersOrThereIsNone) {
  struct Case {
    const char* name;
    std::vector<uint32_t> candidates;
    std::vector<uint32_t> answering;
    uint32_t chosen;
    uint64_t chosenByMs;  // at the latest
  } cases[] = {
      {"the first answers: chosen at once", {kFirst, kSecond}, {kFirst, kSecond}, kFirst, kRttMs},
      {"only the second answers: chosen after the round", {kFirst, kSecond}, {kSecond}, kSecond, kProbeTimeoutMs},
      {"no candidate at all", {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.answering = c.answering;
    path.Start(c.candidates);
    path.RunUntil(c.chosenByMs);
    EXPECT_EQ(path.chosen, c.chosen);
    path.RunUntil(60000);
    if (c.chosen != 0) {
      EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
      continue;
    }
    EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 1u);
    EXPECT_EQ(path.search.state(), PmtuState::kDisabled);
    EXPECT_EQ(path.probesSent, 0u);
    EXPECT_EQ(path.search.SynLimit(SynWay::kUp), 0u);
    EXPECT_EQ(path.search.SynLimit(SynWay::kDown), 0u);
    // Only the look at the kernel's path MTU is left: it probes nothing, and on a path
    // the kernel knows no narrower, changes nothing.
    EXPECT_GE(path.search.NextDueMs(), kRaiseIntervalMs);
    const uint32_t sent = path.probesSent;
    path.RunUntil(3 * kRaiseIntervalMs);
    EXPECT_EQ(path.probesSent, sent);
    EXPECT_TRUE(path.changes.empty());
  }
}

// Echoes lost at the start (every candidate's, for a while) end nothing: while traffic
// flows the choice is asked again, soon at first, and the path is sized as on a start
// that was answered; meanwhile a SYN announces no more than the smallest step.
TEST(PmtuSearch, AStartWithoutAnswerIsAskedAgainSoonAndSizesThePath) {
  struct Case {
    const char* name;
    uint64_t lostForMs;
    uint32_t path;  // a black hole above it
    uint64_t sizedWithinMs;
  } cases[] = {
      {"lost for 4 s, a black hole of 1000", 4000, k1000, 90000},
      {"lost for 4 s, a healthy path", 4000, kCeiling, 10000},
      {"lost for 40 s, a black hole of 1000", 40000, k1000, 130000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.largest = [&c](uint64_t) { return c.path; };
    path.drops = [&c](const ProbeRequest&, uint64_t t) { return t < c.lostForMs; };
    path.Start({kFirst, kSecond});
    path.RunUntil(c.lostForMs);
    ASSERT_EQ(path.Notes(PmtuNote::kNoTarget), 1u);
    EXPECT_EQ(path.search.SynLimit(SynWay::kUp), k576);
    EXPECT_EQ(path.search.SynLimit(SynWay::kDown), k576);
    path.RunUntil(c.sizedWithinMs);
    EXPECT_EQ(path.chosen, kFirst);
    EXPECT_EQ(path.adapter, c.path);
    EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete) << Names(path.states);
    EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 1u) << "each retry logged again";
    for (const PathModel::Sent& limit : path.synLimits) EXPECT_LE(limit.size, c.path) << "at " << limit.at;
    EXPECT_EQ(path.search.SynLimit(SynWay::kUp), 0u);
    EXPECT_EQ(path.search.SynLimit(SynWay::kDown), 0u);
  }
}

// No echo is ever answered: the choice is asked again while traffic flows, at 5, 10 and
// 20 s, then every 30 s, never given up; a SYN is held to the smallest step through the
// quick retries only, the kernel's path MTU holding after them. A quiet session asks
// nothing.
TEST(PmtuSearch, AStartThatIsNeverAnsweredKeepsAskingAtLengthWhileTrafficFlows) {
  PathModel path;
  path.answering.clear();
  path.Start({kFirst, kSecond});
  path.RunUntil(30000);
  EXPECT_EQ(path.search.state(), PmtuState::kError);
  EXPECT_EQ(path.search.SynLimit(SynWay::kUp), k576);
  EXPECT_EQ(path.search.SynLimit(SynWay::kDown), k576);
  EXPECT_EQ(path.probesSent, 3 * 2 * kMaxProbes) << "not asked again at 5 and 15 s";
  path.RunUntil(60000);
  EXPECT_EQ(path.search.SynLimit(SynWay::kUp), 0u);
  EXPECT_EQ(path.search.SynLimit(SynWay::kDown), 0u);
  const uint32_t sent = path.probesSent;
  path.RunUntil(360000);
  EXPECT_LE(path.probesSent - sent, 11 * 2 * kMaxProbes) << "asked more often than every 30 s";
  EXPECT_GE(path.probesSent - sent, 9 * 2 * kMaxProbes) << "asked less often than every 30 s";
  EXPECT_EQ(std::count(path.states.begin(), path.states.end(), PmtuState::kDisabled), 0);
  EXPECT_EQ(path.Notes(PmtuNote::kNoTarget), 1u);
  EXPECT_TRUE(path.changes.empty());
  path.traffic = false;
  path.RunUntil(400000);
  const uint32_t quiet = path.probesSent;
  path.RunUntil(500000);
  EXPECT_EQ(path.probesSent, quiet);
  path.traffic = true;
  path.answering = {kFirst, kSecond};
  path.RunUntil(540000);
  EXPECT_EQ(path.chosen, kFirst);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
}

TEST(PmtuSearch, RepliesThatAreNotTheProbesOutChangeNothing) {
  PmtuSearch search;
  const uint32_t candidates[] = {kFirst};
  PmtuActions started = search.Start(candidates, Sizes(), kCeiling, 0);
  ASSERT_EQ(started.probeCount, 1u);
  const uint16_t choosing = started.probes[0].sequence;
  // Choosing: a reply of another size, and one from elsewhere.
  EXPECT_EQ(search.OnReply({kFirst, choosing, kBase}, 5).probeCount, 0u);
  EXPECT_EQ(search.OnReply({kSecond, choosing, kTargetEchoBytes}, 5).probeCount, 0u);
  EXPECT_EQ(search.state(), PmtuState::kChoosingTarget);
  PmtuActions chosen = search.OnReply({kFirst, choosing, kTargetEchoBytes}, 5);
  ASSERT_EQ(chosen.chosenTarget, kFirst);
  // The base trial's first try: the base, the steps below it, and a small echo beside.
  ASSERT_EQ(chosen.probeCount, 4u);
  EXPECT_EQ(chosen.probes[0].size, kBase);
  EXPECT_EQ(chosen.probes[1].size, k1024);
  EXPECT_EQ(chosen.probes[2].size, k576);
  EXPECT_EQ(chosen.probes[3].size, kTargetEchoBytes);
  const ProbeRequest base = chosen.probes[0];
  struct Case {
    const char* name;
    ProbeReply reply;
  } cases[] = {
      {"the choosing echo again", {kFirst, choosing, kTargetEchoBytes}},
      {"another size", {kFirst, base.sequence, kCeiling}},
      {"a sequence not sent", {kFirst, static_cast<uint16_t>(base.sequence + 9), base.size}},
      {"from another address", {kSecond, base.sequence, base.size}},
  };
  for (const Case& c : cases) {
    PmtuActions a = search.OnReply(c.reply, 10);
    EXPECT_EQ(a.probeCount, 0u) << c.name;
    EXPECT_EQ(search.state(), PmtuState::kBase) << c.name;
  }
  PmtuActions next = search.OnReply({kFirst, base.sequence, base.size}, 10);
  ASSERT_GE(next.probeCount, 1u);
  EXPECT_EQ(next.probes[0].size, kCeiling);
  EXPECT_EQ(search.state(), PmtuState::kSearching);
}

// The first link's own limit (a send the kernel refused): nothing above it is tried.
// The first link refuses what is larger than it: the search goes on below it; once the
// link has widened again, the next raise turn finds the wider path.
TEST(PmtuSearch, AProbeLargerThanTheFirstLinkIsTriedNoMoreAndTheSearchGoesOnBelow) {
  constexpr uint32_t k1300 = 1230;
  PathModel path;
  path.largest = [](uint64_t t) { return t < 60000 ? k1300 : kCeiling; };
  path.Start({kFirst});
  path.RunUntil(3 * kRttMs);
  ASSERT_EQ(path.search.state(), PmtuState::kSearching);
  PmtuActions a = path.search.OnLinkLimit(k1300, path.now);
  ASSERT_GE(a.probeCount, 1u);
  EXPECT_LE(a.probes[0].size, k1300);
  path.adapter = k1300;  // the session lowered it
  path.RunUntil(60000);
  EXPECT_EQ(path.adapter, k1300);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
  path.RunUntil(60000 + kRaiseIntervalMs + 4 * kTrialMs);
  EXPECT_EQ(path.adapter, kCeiling) << "the link's refusal held for the whole session";
}

}  // namespace

TEST(PmtuSearch, WithoutATargetTheAdapterFollowsTheKernelsPathMtuBackUpOnceItForgets) {
  PmtuSearch search;
  PmtuActions a = search.Start(std::span<const uint32_t>(), Sizes(), kCeiling, 0);
  ASSERT_EQ(a.note, PmtuNote::kNoTarget);
  ASSERT_EQ(search.state(), PmtuState::kDisabled);
  // A validated report lowered the adapter.
  a = search.OnReport(k1400, 1000);
  EXPECT_EQ(a.adapterSize, k1400);
  EXPECT_EQ(a.probeCount, 0u);
  // While the kernel still knows the narrower path, nothing moves.
  uint64_t due = search.NextDueMs();
  ASSERT_NE(due, 0u);
  EXPECT_GE(due, kRaiseIntervalMs);
  a = search.OnTimer(due, 0, k1400);
  EXPECT_EQ(a.adapterSize, 0u);
  // What it learnt has expired: the adapter follows it back up, told as the kernel's.
  due = search.NextDueMs();
  ASSERT_NE(due, 0u);
  a = search.OnTimer(due, 0, kCeiling);
  EXPECT_EQ(a.adapterSize, kCeiling);
  EXPECT_EQ(a.cause, PmtuCause::kKernel);
  EXPECT_EQ(a.probeCount, 0u);
  // A kernel that learnt a forged report's tiny size never lowers it.
  a = search.OnTimer(search.NextDueMs(), 0, 484);
  EXPECT_EQ(a.adapterSize, 0u);
  // The next report lowers it again, and the same raise follows later.
  search.OnReport(k1400, due + 1);
  a = search.OnTimer(search.NextDueMs(), 0, kCeiling);
  EXPECT_EQ(a.adapterSize, kCeiling);
}
