#include "client/tunnel/mtu_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFirst = 0x0A000001;   // candidates, as numbers
constexpr uint32_t kSecond = 0x0A000002;
constexpr uint32_t kBase = 1214;          // the packet size of a 1280-byte path
constexpr uint32_t kCeiling = 1422;       // of a 1500-byte one
constexpr uint64_t kRttMs = 20;

// A path and a far side as the search meets them: the largest packet that crosses it at
// a moment, which candidates answer at all, whether the session carries traffic. The
// search runs on this clock alone; what it asks of the adapter is kept with its time.
class PathModel {
 public:
  std::function<uint32_t(uint64_t)> largest = [](uint64_t) { return kCeiling; };
  std::vector<uint32_t> answering = {kFirst, kSecond};
  bool traffic = true;
  // What the kernel's path MTU gives at a moment, and whether its reports come back
  // (ICMP) when a probe is too large.
  std::function<uint32_t(uint64_t)> kernelCeiling = [](uint64_t) { return kCeiling; };
  bool reports = false;

  PmtuSearch search;
  uint64_t now = 0;
  uint32_t adapter = kCeiling;
  std::vector<std::pair<uint64_t, uint32_t>> changes;  // time, size
  std::vector<PmtuState> states;
  uint32_t probesSent = 0;
  uint32_t chosen = 0;
  bool noTarget = false;

  void Start(std::vector<uint32_t> candidates) {
    Carry(search.Start(candidates, kBase, adapter, now));
  }
  // Runs the search until `until` on the model's clock.
  void RunUntil(uint64_t until) {
    while (now < until) {
      uint64_t next = until;
      for (const Reply& r : pending_) next = std::min(next, r.at);
      const uint64_t due = search.NextDueMs();
      if (due != 0) next = std::min(next, std::max(due, now));
      now = next;
      if (traffic) userPackets_ += 10;
      std::vector<Reply> ready;
      std::vector<Reply> later;
      for (const Reply& r : pending_) (r.at <= now ? ready : later).push_back(r);
      pending_ = later;
      for (const Reply& r : ready) Carry(search.OnReply(r.reply, now));
      if (due != 0 && now >= due) Carry(search.OnTimer(now, userPackets_, kernelCeiling(now)));
    }
  }
  // The adapter's size at the end, and the first moment from which it held it.
  uint64_t SettledAt() const { return changes.empty() ? 0 : changes.back().first; }

 private:
  struct Reply {
    uint64_t at;
    ProbeReply reply;
  };
  void Carry(const PmtuActions& a) {
    if (states.empty() || states.back() != search.state()) states.push_back(search.state());
    if (a.chosenTarget != 0) chosen = a.chosenTarget;
    noTarget |= a.noTarget;
    if (a.adapterSize != 0) {
      adapter = a.adapterSize;
      changes.emplace_back(now, a.adapterSize);
    }
    for (uint32_t i = 0; i < a.probeCount; ++i) {
      const ProbeRequest& p = a.probes[i];
      ++probesSent;
      if (std::find(answering.begin(), answering.end(), p.target) == answering.end()) continue;
      if (p.size <= largest(now)) {
        pending_.push_back({now + kRttMs, {p.target, p.sequence, p.size}});
      } else if (reports) {
        // The router's report: the kernel lowers the adapter at once, and tells the search.
        const uint32_t limit = largest(now);
        if (limit < adapter) {
          adapter = limit;
          changes.emplace_back(now, limit);
        }
        PmtuActions more = search.OnKernelLimit(limit, now);
        Carry(more);
      }
    }
    if (states.back() != search.state()) states.push_back(search.state());
  }
  std::vector<Reply> pending_;
  uint64_t userPackets_ = 0;
};

std::string Names(const std::vector<PmtuState>& states) {
  static const char* names[] = {"DISABLED", "CHOOSING_TARGET", "BASE", "SEARCHING", "SEARCH_COMPLETE", "ERROR"};
  std::string text;
  for (PmtuState s : states) text += std::string(text.empty() ? "" : " ") + names[static_cast<int>(s)];
  return text;
}

// The sizes the datagrams of a 1400-byte and a 1280-byte path carry (a 1500-byte path
// gives kCeiling).
constexpr uint32_t k1400 = 1326;
constexpr uint32_t k1280 = kBase;

TEST(PmtuSearch, FindsThePathsSizeFromTheStartAndAfterItNarrowsWithOrWithoutReports) {
  struct Case {
    const char* name;
    uint32_t before;         // the path's largest packet before narrowsAt
    uint32_t after;          // and from then on
    uint64_t narrowsAt;      // 0: from the start
    bool reports;            // ICMP comes back
    uint32_t settled;        // the adapter's size in the end
    uint64_t withinMs;       // ... from the start or the narrowing on, at the latest
    const char* states;
  } cases[] = {
      {"a path that carries the ceiling", kCeiling, kCeiling, 0, false, kCeiling, 0,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE"},
      {"a black hole at 1400 from the start", k1400, k1400, 0, false, k1400, 20000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE"},
      {"a black hole at 1280 from the start", k1280, k1280, 0, false, k1280, 20000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE"},
      {"1400 from the start, with reports", k1400, k1400, 0, true, k1400, 1000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE"},
      {"a black hole at 1400 from the middle", kCeiling, k1400, 60000, false, k1400, 20000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE BASE SEARCHING SEARCH_COMPLETE"},
      {"a black hole at 1280 from the middle", kCeiling, k1280, 60000, false, k1280, 20000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE BASE SEARCHING SEARCH_COMPLETE"},
      {"1400 from the middle, with reports", kCeiling, k1400, 60000, true, k1400, 6000,
       "CHOOSING_TARGET BASE SEARCHING SEARCH_COMPLETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathModel path;
    path.largest = [&c](uint64_t t) { return t < c.narrowsAt ? c.before : c.after; };
    path.reports = c.reports;
    path.Start({kFirst, kSecond});
    path.RunUntil(c.narrowsAt + 60000);
    EXPECT_EQ(path.adapter, c.settled);
    EXPECT_EQ(path.chosen, kFirst);
    EXPECT_LE(path.SettledAt(), c.narrowsAt + c.withinMs);
    EXPECT_EQ(Names(path.states), c.states);
    // Whatever the adapter held since the narrowing (or the start) was never larger
    // than what it had, and once it fell, it never went above the path again.
    bool fell = false;
    for (const auto& [at, size] : path.changes) {
      if (at < c.narrowsAt) continue;
      fell |= size <= c.after;
      if (fell) {
        EXPECT_LE(size, c.after) << "at " << at;
      }
    }
  }
}

TEST(PmtuSearch, AfterABlackHoleTheAdapterFallsToTheBaseAtOnceThenSearchesUp) {
  PathModel path;
  path.largest = [](uint64_t t) { return t < 30000 ? kCeiling : k1400; };
  path.Start({kFirst});
  path.RunUntil(90000);
  ASSERT_GE(path.changes.size(), 2u);
  EXPECT_EQ(path.changes[0].second, kBase);
  // Found by the confirmations: one interval and the probes' tries at most.
  EXPECT_LE(path.changes[0].first, 30000 + kConfirmIntervalMs + kMaxProbes * kProbeTimeoutMs + kRttMs);
  EXPECT_EQ(path.changes.back().second, k1400);
}

TEST(PmtuSearch, AQuietSessionIsNotProbedAndAWiderPathIsUsedAgainOnlyAfterTheRaiseInterval) {
  PathModel path;
  path.largest = [](uint64_t t) { return t < 20000 ? k1400 : kCeiling; };
  path.Start({kFirst});
  path.RunUntil(15000);
  ASSERT_EQ(path.adapter, k1400);
  const uint64_t settled = path.SettledAt();
  // Quiet from 15 s on: once the confirmation of the traffic before is over, no probe
  // goes, neither a confirmation nor a look above, though the path widened at 20 s.
  path.traffic = false;
  path.RunUntil(15000 + kConfirmIntervalMs + kMaxProbes * kProbeTimeoutMs);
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
      {"none answers", {kFirst, kSecond}, {}, 0, 0},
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
    EXPECT_TRUE(path.noTarget);
    EXPECT_EQ(path.search.state(), PmtuState::kDisabled);
    EXPECT_LE(path.probesSent, kMaxProbes * c.candidates.size());
    // Only the look at the kernel's path MTU is left: it probes nothing, and on a path
    // the kernel knows no narrower, changes nothing.
    EXPECT_GE(path.search.NextDueMs(), kRaiseIntervalMs);
    const uint32_t sent = path.probesSent;
    path.RunUntil(3 * kRaiseIntervalMs);
    EXPECT_EQ(path.probesSent, sent);
    EXPECT_TRUE(path.changes.empty());
  }
}

TEST(PmtuSearch, ATargetThatFallsSilentEndsInErrorAtTheBaseAndIsTriedAgainWhileTrafficFlows) {
  PathModel path;
  path.Start({kFirst});
  path.RunUntil(2000);
  ASSERT_EQ(path.search.state(), PmtuState::kSearchComplete);
  // From now on nothing answers: the confirmation is lost, the base too.
  path.answering.clear();
  path.RunUntil(30000);
  EXPECT_EQ(path.search.state(), PmtuState::kError);
  EXPECT_EQ(path.adapter, kBase);
  const uint32_t sent = path.probesSent;
  path.RunUntil(30000 + 3 * kConfirmIntervalMs);
  EXPECT_GT(path.probesSent, sent) << "the base is tried again";
  path.answering = {kFirst};
  path.RunUntil(60000 + 3 * kConfirmIntervalMs);
  EXPECT_EQ(path.search.state(), PmtuState::kSearchComplete);
  EXPECT_EQ(path.adapter, kCeiling);
}

TEST(PmtuSearch, RepliesThatAreNotTheProbesOutChangeNothing) {
  PathModel path;
  path.answering.clear();
  path.Start({kFirst});
  path.answering = {kFirst};
  // Choosing: a reply of another size, and one from elsewhere.
  EXPECT_EQ(path.search.OnReply({kFirst, 0, kBase}, 5).probeCount, 0u);
  EXPECT_EQ(path.search.OnReply({kSecond, 0, kTargetEchoBytes}, 5).probeCount, 0u);
  EXPECT_EQ(path.search.state(), PmtuState::kChoosingTarget);
  PmtuActions chosen = path.search.OnReply({kFirst, 0, kTargetEchoBytes}, 5);
  ASSERT_EQ(chosen.chosenTarget, kFirst);
  ASSERT_EQ(chosen.probeCount, 1u);
  const ProbeRequest base = chosen.probes[0];
  // The base probe out: a late choosing echo, a reply of another size, an old sequence.
  struct Case {
    const char* name;
    ProbeReply reply;
  } cases[] = {
      {"the choosing echo again", {kFirst, 0, kTargetEchoBytes}},
      {"another size", {kFirst, base.sequence, kCeiling}},
      {"a sequence not sent", {kFirst, static_cast<uint16_t>(base.sequence + 1), base.size}},
      {"from another address", {kSecond, base.sequence, base.size}},
  };
  for (const Case& c : cases) {
    PmtuActions a = path.search.OnReply(c.reply, 10);
    EXPECT_EQ(a.probeCount, 0u) << c.name;
    EXPECT_EQ(path.search.state(), PmtuState::kBase) << c.name;
  }
  EXPECT_EQ(path.search.OnReply({kFirst, base.sequence, base.size}, 10).probes[0].size, kCeiling);
  EXPECT_EQ(path.search.state(), PmtuState::kSearching);
}

}  // namespace

TEST(PmtuSearch, WithoutATargetTheAdapterFollowsTheKernelsPathMtuBackUpOnceItForgets) {
  PmtuSearch search;
  PmtuActions a = search.Start({}, kBase, kCeiling, 0);
  ASSERT_TRUE(a.noTarget);
  ASSERT_EQ(search.state(), PmtuState::kDisabled);
  // An ICMP report lowered the adapter (the session did that itself).
  a = search.OnKernelLimit(k1400, 1000);
  EXPECT_EQ(a.adapterSize, 0u);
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
  EXPECT_TRUE(a.fromKernel);
  EXPECT_EQ(a.probeCount, 0u);
  // The next report lowers it again, and the same raise follows later.
  search.OnKernelLimit(k1400, due + 1);
  a = search.OnTimer(search.NextDueMs(), 0, kCeiling);
  EXPECT_EQ(a.adapterSize, kCeiling);
}
