// The UDP sync datagram and the switch of the control socket between modes.
#include "client/tunnel/control_senders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/core/settings.h"
#include "support/loopback_socket.h"

namespace {

// The expected datagram in the first test is four zero bytes and these 32 characters, 36 bytes in
// all, the same kUdpSyncSize the second test checks with a shorter id.
constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

struct UdpSocket {
  explicit UdpSocket(int family)
      : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port(testsupport::BindLoopback(fd, family)) {}
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  std::string Receive() {
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds, and a timeout or failed read gives an empty string, which never
    // equals an expected datagram.
    if (::poll(&p, 1, 5000) != 1) return {};
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  int fd = -1;
  uint16_t port = 0;
};

class UdpSync : public ::testing::Test {
 protected:
  // udpDataPort is a global that each test points at its own receiver, so it is put back for the
  // tests that follow.
  void SetUp() override { savedPort = udpDataPort; }
  void TearDown() override { udpDataPort = savedPort; }
  uint16_t savedPort = 0;
};

TEST_F(UdpSync, DatagramIsFourZerosAndTheSessionIdToTheDataPort) {
  struct Case {
    int family;
    const char* gateway;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const Case& c : cases) {
    UdpSocket gateway(c.family);
    if (gateway.port == 0) {
      ADD_FAILURE() << "no loopback socket for " << c.gateway;
      continue;
    }
    UdpSocket client(c.family);
    // UDPSyncTo reads its session id, gateway address text and port from these globals.
    std::memcpy(ClientSettings.sessionId, kSession, sizeof ClientSettings.sessionId);
    std::strcpy(ClientSettings.gatewayAddress, c.gateway);
    udpDataPort = gateway.port;
    ASSERT_EQ(UDPSyncTo(client.fd), 1) << c.gateway;
    EXPECT_EQ(gateway.Receive(), std::string(4, '\0') + kSession) << c.gateway;
  }
}

TEST_F(UdpSync, ShortSessionIdIsZeroFilledAndBadAddressFails) {
  UdpSocket gateway(AF_INET), client(AF_INET);
  ASSERT_NE(gateway.port, 0);
  std::memset(ClientSettings.sessionId, 0, sizeof ClientSettings.sessionId);
  std::strcpy(ClientSettings.sessionId, "abc");
  std::strcpy(ClientSettings.gatewayAddress, "127.0.0.1");
  udpDataPort = gateway.port;
  ASSERT_EQ(UDPSyncTo(client.fd), 1);
  std::string datagram = gateway.Receive();
  ASSERT_EQ(datagram.size(), kUdpSyncSize);
  // "abc" and 29 zero bytes fill the 32-byte id: 4 + 3 + 29 = 36 bytes.
  EXPECT_EQ(datagram, std::string(4, '\0') + "abc" + std::string(29, '\0'));

  std::strcpy(ClientSettings.gatewayAddress, "not-an-address");
  // Address text that does not parse, or an invalid socket, makes UDPSyncTo return 0 instead of
  // sending.
  EXPECT_EQ(UDPSyncTo(client.fd), 0);
  std::strcpy(ClientSettings.gatewayAddress, "127.0.0.1");
  EXPECT_EQ(UDPSyncTo(-1), 0);
}

TEST(SslSocketEvent, NullConnectionDoesNothingAndDetachedEventNeverFires) {
  SocketReadEvent event;
  ASSERT_TRUE(event.valid());
  // With no connection to attach to, the event stays unsignalled, so the 20 ms wait ends in a
  // timeout.
  SetSslSocketEvent(nullptr, &event);
  platform::Waitable* list[] = {&event};
  EXPECT_EQ(platform::WaitForAny(list, 20), platform::kWaitTimeout);
}

}  // namespace
