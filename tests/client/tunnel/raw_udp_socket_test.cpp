// The raw UDP socket's own pieces: the random source port and the receive that stays
// posted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/vpn_tunnel.h"

namespace {

bool Signalled(UdpReceiveEvent& event, uint32_t ms) {
  platform::Waitable* list[1] = {&event};
  return platform::WaitForAny(list, ms) == 0;
}

class RawUdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tunnelSettings;
    tunnelSettings.udpOpenSettleMs = 0;
    std::strcpy(localAddress, "127.0.0.1");
  }
  void TearDown() override { tunnelSettings = saved; }
  TunnelSettingsRecord saved;
};

TEST_F(RawUdpSocketTest, SourcePortsAreDrawnFromTheirRangeOnTheLocalAddress) {
  for (int i = 0; i < 20; ++i) {
    RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", nullptr);
    ASSERT_TRUE(raw);
    ASSERT_EQ(GetRandPort(raw.get()), 1);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(raw->socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(ntohs(bound.sin_port), udpSourcePort);
    EXPECT_GE(udpSourcePort, 10000);
    EXPECT_LE(udpSourcePort, 32767);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  }
}

TEST_F(RawUdpSocketTest, BindThatNeverWorksGivesUp) {
  std::strcpy(localAddress, "198.51.100.9");
  RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(GetRandPort(raw.get()), 0);
}

TEST_F(RawUdpSocketTest, NonNumericGatewayAddressMakesNoSocket) {
  EXPECT_FALSE(RawUdpOpen("gateway.example", nullptr));
  EXPECT_FALSE(RawUdpOpen("", nullptr));
}

TEST_F(RawUdpSocketTest, ReceiveEventFollowsTheSocketOnlyWhileAReceiveIsPosted) {
  UdpReceiveEvent event;
  RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", &event);
  ASSERT_TRUE(raw);
  ASSERT_EQ(GetRandPort(raw.get()), 1);
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udpSourcePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char datagram[] = "hello";
  ASSERT_EQ(sendto(peer, datagram, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  EXPECT_FALSE(Signalled(event, 50)) << "no receive posted yet";
  ASSERT_EQ(RawUdpBeginRecv(raw.get()), 1);
  ASSERT_TRUE(Signalled(event, 1000));
  uint8_t buffer[kRawUdpBufferSize];
  uint32_t length = 0;
  ASSERT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "hello");
  EXPECT_TRUE(event.Armed()) << "the next receive is posted";
  EXPECT_FALSE(Signalled(event, 50));
  // Nothing there: the completion fails, and still leaves a receive posted.
  EXPECT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 0);
  EXPECT_TRUE(event.Armed());
  ASSERT_EQ(sendto(peer, datagram, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  ASSERT_TRUE(Signalled(event, 1000));
  ASSERT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 1);
  EXPECT_EQ(length, 3u);
  close(peer);
  raw.reset();
  EXPECT_FALSE(event.Armed()) << "a freed socket leaves the event idle";
}

}  // namespace
