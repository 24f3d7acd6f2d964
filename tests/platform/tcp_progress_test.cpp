// What the kernel tells of a TCP connection, and the segment limit set before its
// connect, on a loopback connection whose every byte the test knows.
#include "platform/tcp_progress.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/loopback_socket.h"

namespace {

using platform::TcpProgress;

// The segment limit of 1000 is set before connect, then 5000 bytes go up and 300 come down. Each
// counter is compared as a difference from a snapshot taken after the handshake, so only these
// payload bytes are counted.
TEST(TcpProgress, ALimitSetBeforeTheConnectIsTheSegmentSizeAndTheCountersFollowTheBytes) {
  testsupport::LoopbackListener listener(AF_INET, 1);
  ASSERT_TRUE(listener.ok());
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  // Loopback would take segments of 64 KiB.
  ASSERT_TRUE(platform::LimitTcpSegmentSize(client.get(), 1000));
  const sockaddr_in to = testsupport::Ipv4Address("127.0.0.1", listener.port());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  platform::UniqueFd server(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());

  // Taken once the connection is accepted, so the handshake is already in this snapshot and drops
  // out of the differences checked below.
  TcpProgress before;
  ASSERT_TRUE(platform::ReadTcpProgress(client.get(), &before));
  const std::string up(5000, 'u'), down(300, 'd');
  ASSERT_EQ(::send(client.get(), up.data(), up.size(), 0), static_cast<ssize_t>(up.size()));
  ASSERT_EQ(::send(server.get(), down.data(), down.size(), 0), static_cast<ssize_t>(down.size()));
  std::string got(up.size() + down.size(), '\0');
  size_t atServer = 0;
  // One recv may return fewer bytes than asked, so the server keeps reading until all 5000 have
  // arrived. The contents of got are never compared, so the client's read later writing over its
  // front does no harm.
  while (atServer < up.size()) {
    const ssize_t n = ::recv(server.get(), got.data() + atServer, up.size() - atServer, 0);
    ASSERT_GT(n, 0);
    atServer += static_cast<size_t>(n);
  }
  // MSG_WAITALL makes this one call wait for all 300 bytes.
  ASSERT_EQ(::recv(client.get(), got.data(), down.size(), MSG_WAITALL), static_cast<ssize_t>(down.size()));

  TcpProgress progress;
  // The acknowledgement of the last bytes may come a moment after they were read.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(platform::ReadTcpProgress(client.get(), &progress));
    if (progress.unackedSegments == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(progress.established);
  EXPECT_EQ(progress.segmentSize, 1000u) << "the size as it was set, options left out";
  EXPECT_EQ(progress.bytesAcked - before.bytesAcked, up.size());
  EXPECT_EQ(progress.bytesReceived - before.bytesReceived, down.size());
  EXPECT_EQ(progress.unackedSegments, 0u);
  EXPECT_EQ(progress.retransmits, 0u);
  // The last acknowledgement came during this test, so it is far less than ten seconds old.
  EXPECT_LT(progress.lastAckMs, 10000u);

}

// A closed descriptor (-1) and a UDP socket both give false for the reading, and the limit cannot
// be set on the UDP socket.
TEST(TcpProgress, NoTcpSocketGivesNothing) {
  TcpProgress progress;
  EXPECT_FALSE(platform::ReadTcpProgress(-1, &progress));
  platform::UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(platform::ReadTcpProgress(datagram.get(), &progress));
  EXPECT_FALSE(platform::LimitTcpSegmentSize(datagram.get(), 1000));
}

}  // namespace
