#include "client/tunnel/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client/core/settings.h"
#include "client/tunnel/connection_state.h"
#include "platform/event.h"

namespace {

// A plain listener on loopback that tells whether anybody connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  bool SomebodyConnected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Session, DoesNotStartWhileAnEarlierSessionsSendThreadStillRuns) {
  Listener gateway;
  std::memset(&ClientSettings, 0, sizeof ClientSettings);
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = gateway.port();
  platform::Event stop(true, false);

  lingeringSendThreads = 1;
  EXPECT_EQ(RunVpnSession(&stop), -1);
  lingeringSendThreads = 0;
  EXPECT_FALSE(gateway.SomebodyConnected()) << "the session went on to the gateway";
  EXPECT_EQ(ConnectionState.load(), STATE_CONNECT);
}

}  // namespace
