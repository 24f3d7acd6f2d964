/*
 * Exercises the MTU probe code: building ICMP echo probes and recognising replies to them,
 * choosing which IPv4 addresses to probe, and the queue that carries probe requests between
 * threads. The echo tests write a probe from BuildProbeEcho into a TUN device whose address the
 * kernel owns, then hand the kernel's answer to ReadProbeReply. They also alter that answer one
 * field at a time, re-checksummed, so that each check must refuse it alone. The candidate and
 * queue tests set TunnelInfo and ClientSettings globals for each case and clear them afterwards.
 */
#include "client/tunnel/mtu_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "support/net_sysctl.h"
#include "support/netns.h"

using testsupport::RunIp;

namespace {

uint32_t Address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  // The result is in network byte order, as inet_pton stores it, and Text turns such a value back
  // into text.
  return a.s_addr;
}

std::string Text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The session's echoes as the tests make them: from 10.8.0.77, a fixed identifier and value.
ProbeSession TestSession() {
  ProbeSession session;
  session.source = Address("10.8.0.77");
  session.id = 0xC0DE;
  // The token bytes are fixed so that replies can be matched: 0xA0, 0xA7, 0xAE and so on.
  for (uint32_t i = 0; i < kProbeTokenBytes; ++i) session.token[i] = static_cast<uint8_t>(0xA0 + 7 * i);
  return session;
}

// RFC 1071, as the test reads it: the checksum field that makes data sum to all ones.
uint16_t OnesComplement(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  // Sums big-endian 16-bit words; an odd last byte counts as a high byte with a zero low byte.
  for (size_t i = 0; i < length; i += 2) sum += (data[i] << 8) | (i + 1 < length ? data[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
// Puts right the IPv4 header's and the ICMP message's checksums of a packet changed.
void FixChecksums(std::vector<uint8_t>& p) {
  // The low nibble counts 32-bit words, so a first byte of 0x45 gives a 20-byte header.
  const size_t header = (p[0] & 0x0F) * 4u;
  // The checksum field is zeroed before summing so that its old value does not count.
  p[10] = p[11] = 0;
  const uint16_t ip = OnesComplement(p.data(), header);
  p[10] = static_cast<uint8_t>(ip >> 8);
  p[11] = static_cast<uint8_t>(ip);
  // The ICMP checksum sits at offset 2 of the ICMP message and covers everything after the IPv4
  // header.
  p[header + 2] = p[header + 3] = 0;
  const uint16_t icmp = OnesComplement(p.data() + header, p.size() - header);
  p[header + 2] = static_cast<uint8_t>(icmp >> 8);
  p[header + 3] = static_cast<uint8_t>(icmp);
}

// The kernel is the reference: a TUN interface that owns the target answers each probe
// written into it, for every size, only when the probe's checksums are right, with the
// reply the search must recognise.
class ProbeEchoes : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    tun = std::make_unique<testsupport::TunInterface>("tap0");
    ASSERT_TRUE(tun->ok());
    // The kernel's own IPv6 packets would come out of the device too.
    ASSERT_TRUE(testsupport::WriteNetSysctl("ipv6/conf/tap0/disable_ipv6", "1"));
    ASSERT_EQ(RunIp("addr add 10.8.0.2/24 dev tap0"), 0);
    ASSERT_EQ(RunIp("link set tap0 up"), 0);
  }
  // The next packet the kernel writes to the device, or empty.
  std::vector<uint8_t> FromKernel() {
    pollfd p{tun->fd(), POLLIN, 0};
    // Waits at most two seconds, and a timeout or failed read returns an empty packet.
    if (::poll(&p, 1, 2000) != 1) return {};
    std::vector<uint8_t> packet(4096);
    const ssize_t n = ::read(tun->fd(), packet.data(), packet.size());
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }
  std::vector<uint8_t> EchoedByKernel(uint32_t size, uint16_t sequence) {
    std::vector<uint8_t> probe(size);
    // An empty result covers a probe that could not be built or written as well as one never
    // answered; callers check the size.
    if (!BuildProbeEcho(probe.data(), size, session, Address("10.8.0.2"), sequence)) return {};
    if (::write(tun->fd(), probe.data(), probe.size()) != static_cast<ssize_t>(probe.size())) return {};
    return FromKernel();
  }
  std::unique_ptr<testsupport::TunInterface> tun;
  const ProbeSession session = TestSession();
};

TEST_F(ProbeEchoes, TheFarSideAnswersEverySizeAndItsReplyIsKnownAsTheProbes) {
  uint16_t sequence = 7;
  // The reply must be exactly as long as the probe, so a size counts the whole IPv4 packet written
  // to the device.
  for (uint32_t size : {kProbeMinBytes, kProbeMinBytes + 1, 84u, 1213u, 1214u, 1422u, 1500u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> reply = EchoedByKernel(size, ++sequence);
    ASSERT_EQ(reply.size(), size) << "no answer";
    ProbeReply read{};
    // ReadProbeReply reports the sender, the sequence passed to BuildProbeEcho and the packet's
    // size.
    ASSERT_TRUE(ReadProbeReply(reply, session, &read));
    EXPECT_EQ(Text(read.from), "10.8.0.2");
    EXPECT_EQ(read.sequence, sequence);
    EXPECT_EQ(read.size, size);
  }
  std::vector<uint8_t> buffer(2100);
  EXPECT_FALSE(BuildProbeEcho(buffer.data(), kProbeMinBytes - 1, session, 2, 1)) << "no room for the value";
  EXPECT_FALSE(BuildProbeEcho(buffer.data(), kProbeMaxBytes + 1, session, 2, 1));
}

TEST_F(ProbeEchoes, AnythingButAReplyToTheSessionsProbesIsLeftToTheAdapter) {
  const std::vector<uint8_t> reply = EchoedByKernel(84, 1);
  ASSERT_EQ(reply.size(), 84u);
  std::vector<uint8_t> request(84);
  ProbeSession answering = session;
  answering.source = Address("10.8.0.2");
  ASSERT_TRUE(BuildProbeEcho(request.data(), 84, answering, Address("10.8.0.77"), 1));
  using Change = void (*)(std::vector<uint8_t>&);
  // Each case alters the 84-byte reply at a fixed IPv4 or ICMP offset: byte 3 is the low byte of
  // the total length (88 claims four bytes more than are present, 80 four fewer), 6 and 7 hold the
  // flags and fragment offset, 9 the protocol and 19 the last destination byte. Bytes 20 to 22
  // hold the ICMP type, code and checksum, 24 the identifier and 28 the first payload byte. In the
  // IHL case FixChecksums could not run at all, since 0x4F means a 60-byte header in a 40-byte
  // packet.
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      // Checksums put right after each change: only the check the case names can refuse it.
      {"another identifier", [](std::vector<uint8_t>& p) { p[24] ^= 0x01; FixChecksums(p); }},
      {"to another address", [](std::vector<uint8_t>& p) { p[19] ^= 0x01; FixChecksums(p); }},
      {"a fragment's start", [](std::vector<uint8_t>& p) { p[6] |= 0x20; FixChecksums(p); }},
      {"a later fragment", [](std::vector<uint8_t>& p) { p[7] = 0x10; FixChecksums(p); }},
      {"shorter than its header says", [](std::vector<uint8_t>& p) { p[3] = 88; FixChecksums(p); }},
      {"longer than its header says", [](std::vector<uint8_t>& p) { p[3] = 80; FixChecksums(p); }},
      {"UDP, not ICMP", [](std::vector<uint8_t>& p) { p[9] = 17; FixChecksums(p); }},
      {"an unreachable, not a reply", [](std::vector<uint8_t>& p) { p[20] = 3; FixChecksums(p); }},
      {"an echo code other than 0", [](std::vector<uint8_t>& p) { p[21] = 1; FixChecksums(p); }},
      {"another session's value", [](std::vector<uint8_t>& p) { p[28] ^= 0x01; FixChecksums(p); }},
      {"the payload's last byte changed", [](std::vector<uint8_t>& p) { p.back() ^= 0x80; FixChecksums(p); }},
      {"the payload cut short", [](std::vector<uint8_t>& p) { p.resize(60); p[3] = 60; FixChecksums(p); }},
      // No checksums to put right: the version, or a header that does not fit, tells first.
      {"IPv6", [](std::vector<uint8_t>& p) { p[0] = 0x60; }},
      {"a header longer than the packet", [](std::vector<uint8_t>& p) { p[0] = 0x4F; p.resize(40); }},
      // The checksums themselves.
      {"a wrong IPv4 header checksum", [](std::vector<uint8_t>& p) { p[10] ^= 0x40; }},
      {"a wrong ICMP checksum", [](std::vector<uint8_t>& p) { p[22] ^= 0x40; }},
  };
  // The unaltered reply must pass both as the kernel made it and with this test's checksums, so a
  // case that fails can only fail on its own change.
  ProbeReply read{};
  EXPECT_TRUE(ReadProbeReply(reply, session, &read)) << "the reply as the kernel made it";
  std::vector<uint8_t> refixed = reply;
  FixChecksums(refixed);
  EXPECT_TRUE(ReadProbeReply(refixed, session, &read)) << "the test's checksums disagree with the kernel's";
  EXPECT_FALSE(ReadProbeReply(request, session, &read)) << "a request";
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the kernel's reply.
    std::vector<uint8_t> changed = reply;
    c.change(changed);
    EXPECT_FALSE(ReadProbeReply(changed, session, &read)) << c.name;
  }
  // The same reply, read by another session of the same address and identifier.
  ProbeSession other = session;
  // The same source and identifier with one token byte different, so only the token can refuse the
  // reply.
  other.token[5] ^= 0x10;
  EXPECT_FALSE(ReadProbeReply(reply, other, &read)) << "another session's reply";
}

TEST(ProbeSessions, EachDrawsItsOwnIdentifierAndValue) {
  ProbeSession a, b;
  ASSERT_TRUE(MakeProbeSession(Address("10.8.0.77"), &a));
  ASSERT_TRUE(MakeProbeSession(Address("10.8.0.77"), &b));
  EXPECT_EQ(a.source, Address("10.8.0.77"));
  // Two sessions for the same source must get different tokens, so the token does not follow from
  // the source alone.
  EXPECT_NE(std::memcmp(a.token, b.token, kProbeTokenBytes), 0);
}

TEST(ProbeCandidates, DnsServersThenTheFirstHostOfEachResourceThenTheGatewayEachOnce) {
  ResourceEntry resources[5]{};
  const struct {
    const char* network;
    uint16_t prefix;
  } granted[] = {{"10.20.0.0", 16}, {"10.30.4.0", 31}, {"10.40.1.9", 32}, {"0.0.0.0", 0}, {"fd00:5::", 64}};
  for (size_t i = 0; i < 5; ++i) {
    std::strcpy(resources[i].network, granted[i].network);
    resources[i].prefixLength = granted[i].prefix;
  }
  struct Case {
    const char* name;
    const char* virtualIp;
    const char* dns[2];
    int resourceCount;
    const char* gateway;
    uint32_t max;
    std::vector<std::string> candidates;
  } cases[] = {
      {"all of them in order", "10.8.0.2", {"10.20.0.53", "10.99.0.53"}, 5, "198.51.100.7", 8,
       {"10.20.0.53", "10.99.0.53", "10.20.0.1", "10.30.4.0", "10.40.1.9", "198.51.100.7"}},
      {"a server that is a resource's first host counts once", "10.8.0.2", {"10.20.0.1", ""}, 1, "198.51.100.7",
       8, {"10.20.0.1", "198.51.100.7"}},
      {"IPv6 servers and gateway are none", "10.8.0.2", {"fd00::53", "0.0.0.0"}, 0, "2001:db8::7", 8, {}},
      {"no more than asked for", "10.8.0.2", {"10.20.0.53", "10.99.0.53"}, 5, "198.51.100.7", 3,
       {"10.20.0.53", "10.99.0.53", "10.20.0.1"}},
      {"an IPv6 session has none", "fd00:8::2", {"10.20.0.53", ""}, 5, "198.51.100.7", 8, {}},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that a shorter server entry leaves no bytes from the case before.
    std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
    std::strcpy(TunnelInfo.virtualIp, c.virtualIp);
    std::strcpy(TunnelInfo.dnsServers[0], c.dns[0]);
    std::strcpy(TunnelInfo.dnsServers[1], c.dns[1]);
    TunnelInfo.resources = resources;
    TunnelInfo.resourceCount = c.resourceCount;
    std::strcpy(ClientSettings.gatewayAddress, c.gateway);
    // Eight slots, the largest max any case passes.
    uint32_t found[8];
    // At most max addresses are written, in network byte order, and their count is returned.
    const uint32_t count = ProbeCandidates(found, c.max);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) texts.push_back(Text(found[i]));
    EXPECT_EQ(texts, c.candidates) << c.name;
  }
  // TunnelInfo.resources points into this test's local array, so it is cleared before that array
  // goes out of scope.
  TunnelInfo.resources = nullptr;
  TunnelInfo.resourceCount = 0;
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
  std::memset(TunnelInfo.virtualIp, 0, sizeof TunnelInfo.virtualIp);
}

// The session thread queues, the send thread takes: every probe that was queued is
// taken once and in order, and one that found the queue full was refused at once.
TEST(ProbeRequests, EveryQueuedProbeIsTakenOnceInOrderAcrossTwoThreads) {
  ProbeRequests queue;
  ASSERT_TRUE(queue.valid());
  // The second field is the sequence. The push after the queue is full is refused at once rather
  // than waited on.
  for (uint16_t i = 0; i < ProbeRequests::kCapacity; ++i) ASSERT_TRUE(queue.Push({1, i, 100}));
  EXPECT_FALSE(queue.Push({1, 99, 100})) << "a full queue took one more";
  ProbeRequest taken[ProbeRequests::kCapacity];
  ASSERT_EQ(queue.Pop(taken, ProbeRequests::kCapacity), ProbeRequests::kCapacity);
  // The last one taken carries the last sequence pushed, so the queue is first in, first out.
  EXPECT_EQ(taken[ProbeRequests::kCapacity - 1].sequence, ProbeRequests::kCapacity - 1);

  constexpr uint16_t kProbes = 20000;
  std::atomic<bool> done{false};
  std::vector<uint16_t> refused;  // the producer's own until it has ended
  std::thread producer([&] {
    for (uint16_t i = 0; i < kProbes; ++i) {
      // A refused probe is recorded and not retried.
      if (!queue.Push({2, i, 1000})) refused.push_back(i);
      queue.ready().Set();
    }
    done = true;
    queue.ready().Set();
  });
  std::vector<uint16_t> received;
  for (;;) {
    // Seen done before the queue is emptied: nothing comes after that.
    const bool finished = done.load();
    // The wait is bounded to 10 ms, so the loop rechecks even when a wakeup is missed.
    queue.ready().Wait(10);
    // Pops up to five at a time until the queue is empty.
    for (uint32_t n; (n = queue.Pop(taken, 5)) > 0;)
      for (uint32_t i = 0; i < n; ++i) received.push_back(taken[i].sequence);
    if (finished) break;
  }
  producer.join();
  std::vector<uint16_t> all = received;
  all.insert(all.end(), refused.begin(), refused.end());
  std::sort(all.begin(), all.end());
  // Sorting received and refused together and checking every index shows that no probe was lost or
  // taken twice. received alone must already be ascending.
  ASSERT_EQ(all.size(), kProbes);
  for (uint16_t i = 0; i < kProbes; ++i) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

}  // namespace
