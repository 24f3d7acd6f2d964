/*
 * Tests the user-certificate manager, which reads the gateway's certificate and keeps only those
 * certificate files in the user folder that the gateway's issuer signed. The UserCertificates
 * fixture shares one gateway across the suite, creates the folder, and releases the manager before
 * and after each test. The other two tests start their own gateway or black-hole path and reset
 * the state root themselves. Cases cover folder order, the 512-entry limit, a failed read keeping
 * the earlier list, terminal and log reports of unreachable gateways, a large gateway certificate,
 * and segment-size step-down.
 */
#include "client/login/vpn_cert_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/login/gateway_request.h"
#include "client/net/gateway_unreachable.h"
#include "client/net/tcp_handshake_steps.h"
#include "common/http/certificate_store.h"
#include "login_test_support.h"
#include "platform/paths.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "support/black_hole_path.h"
#include "support/client_log.h"
#include "support/login_gateway.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/standard_error.h"

namespace {

namespace fs = std::filesystem;

class UserCertificates : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(); }
  void SetUp() override {
    GatewaySuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(UserCertificateFolder());
    // Releasing first means entries from an earlier test cannot leak into this one.
    vpnCertManager.Release();
  }
  void TearDown() override {
    vpnCertManager.Release();
    GatewaySuite::TearDown();
  }
  void Put(const std::string& source, const std::string& name) {
    // overwrite_existing lets a name be put again without copy_file throwing.
    fs::copy_file(source, UserCertificateFolder() + name, fs::copy_options::overwrite_existing);
  }
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const ClientCertificate& c : vpnCertManager.Certificates()) names.push_back(UserCertificateDisplayName(c));
    return names;
  }
};

TEST_F(UserCertificates, OnlyCertificatesOfTheGatewaysIssuerAreKeptInFolderOrder) {
  Put(gateway_->ca().UserPem("bob"), "c-bob.pem");
  Put(gateway_->ca().ForeignPem("mallory"), "b-mallory.pem");
  Put(gateway_->ca().UserP12("alice"), "a-alice.p12");
  // Files are put in reverse name order; the list must follow file-name order (a-, then c-), read
  // both PEM and P12, and drop the foreign-issuer file.
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(vpnCertManager.GatewayCertificate().empty());
}

TEST_F(UserCertificates, AtMost512AreHeldAndARefillWithFewerLeavesTheRestEmpty) {
  // The names are zero-padded so folder order equals numeric order; index 511 is odd, so slot 511
  // holds the second user's certificate.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user-%03d.pem", i);
    Put(gateway_->ca().UserPem(i % 2 ? "bob" : "alice"), name);
  }
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), kMaxUserCertificates);
  ClientCertificate last;
  ASSERT_TRUE(vpnCertManager.Certificate(511, &last));
  EXPECT_EQ(UserCertificateDisplayName(last), "bob") << "slot 511 is the folder's 512th file";

  // A refill with one file must report a count of 1 and no slot 1, so no slot from the 600-file
  // fill stays reachable.
  fs::remove_all(UserCertificateFolder());
  fs::create_directories(UserCertificateFolder());
  Put(gateway_->ca().UserPem("alice"), "only.pem");
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), 1u);
  ClientCertificate none;
  EXPECT_FALSE(vpnCertManager.Certificate(1, &none));
}

TEST_F(UserCertificates, AnUnreachableGatewayFailsAndKeepsTheListOfTheLastFill) {
  Put(gateway_->ca().UserPem("alice"), "alice.pem");
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  // This file is added after the successful fill; the failing fill must not pick it up.
  Put(gateway_->ca().UserPem("bob"), "bob.pem");
  ClientSettings.port = 1;  // nothing listens there: the connection is refused
  EXPECT_EQ(vpnCertManager.InitCertContext(), -1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alice"}));
}

// The read's connect to a gateway that cannot be reached tells the terminal as the
// session's do, and the Status page's reason follows it: set by a failed connect, kept
// by one the stop request cut short, cleared by the next read that connects.
TEST_F(UserCertificates, TheReadsFailedOrSilentConnectIsToldOnTheTerminal) {
  struct Case {
    const char* name;
    bool silent;
    bool stopped;
    uint32_t connectTimeoutMs;
    // The terminal's lines, "%s" standing for the gateway's "host:port".
    std::vector<std::string> lines;
  };
  // The limit is 700 ms past the silence notice, so the notice is printed; its text rounds (limit
  // + 500) / 1000 to whole seconds.
  const uint32_t longLimitMs = kGatewaySilenceNoticeMs + 700;
  const Case cases[] = {
      {"refused", false, false, 10000, {"cannot reach the gateway %s: Connection refused"}},
      {"silent past the notice", true, false, longLimitMs,
       {"the gateway %s does not answer yet; waiting up to " + std::to_string((longLimitMs + 500) / 1000) + " s",
        "cannot reach the gateway %s: Connection timed out"}},
      {"stopped", true, true, 10000, {}},
  };
  testsupport::SilentListener silentGateway;
  ASSERT_TRUE(silentGateway.ok());
  // Clears any stored reason so the first case starts from none.
  ClearGatewayUnreachable();
  std::string lastWhere;
  for (const Case& c : cases) {
    // Silent cases connect to a listener that never answers; the others use a loopback port with
    // nothing bound, so connect is refused.
    ClientSettings.port = c.silent ? silentGateway.port() : testsupport::UnusedLoopbackPort(SOCK_STREAM);
    const std::string where = GatewayPlace(ClientSettings.host, ClientSettings.port);
    // The stopped case passes true as the second argument; by the rule above, a read cut short
    // this way keeps the earlier reason.
    platform::Event stop(true, c.stopped);
    {
      testsupport::StandardErrorTo terminal(state_.File("terminal.txt"));
      // The limits and the terminal redirect last only for this scope, so the lines written during
      // the read can be read back afterwards.
      ScopedLoginRequestLimits limits(&stop, c.connectTimeoutMs, 30000);
      EXPECT_EQ(vpnCertManager.InitCertContext(), -1) << c.name;
    }
    std::vector<std::string> expected;
    // Each expected line gets this case's host:port in place of %s.
    for (std::string line : c.lines) expected.push_back(line.replace(line.find("%s"), 2, where));
    EXPECT_EQ(testsupport::TerminalTexts(state_.File("terminal.txt")), expected) << c.name;
    // lastWhere moves only on cases that print, so the stopped case expects the reason left by the
    // silent case before it.
    if (!c.lines.empty()) lastWhere = where;
    const std::optional<GatewayUnreachable> reason = LastGatewayUnreachable();
    ASSERT_TRUE(reason.has_value()) << c.name;
    EXPECT_EQ(reason->where, lastWhere) << c.name;
  }
  // Back to the suite's gateway: a read that connects must print nothing and clear the reason.
  ClientSettings.port = static_cast<uint16_t>(gateway_->port());
  {
    testsupport::StandardErrorTo terminal(state_.File("terminal.txt"));
    EXPECT_EQ(vpnCertManager.InitCertContext(), 0);
  }
  EXPECT_EQ(testsupport::TerminalTexts(state_.File("terminal.txt")), std::vector<std::string>{});
  EXPECT_FALSE(LastGatewayUnreachable().has_value()) << "a read that connected left the reason shown";
}

// A read that finds no certificate because the name does not resolve, or because the
// gateway answered and the handshake then failed, says why in the log.
TEST_F(UserCertificates, AReadThatFindsNoCertificateSaysWhyInTheLog) {
  testsupport::ClientLog log{state_};
  testsupport::LoopbackListener notTls(AF_INET);
  ASSERT_TRUE(notTls.ok());
  // Accepts one connection and answers with plain HTTP, so the TLS handshake fails after the
  // gateway has answered; the lookup case never connects here.
  std::thread answer([&notTls] {
    platform::UniqueFd client(::accept(notTls.fd(), nullptr, nullptr));
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; sizeof reply - 1 leaves out the
    // terminator.
    if (client.valid()) (void)!::send(client.get(), reply, sizeof reply - 1, MSG_NOSIGNAL);
  });
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    std::string line;
  };
  const Case cases[] = {
      {"a name that does not resolve", "no-such-host.invalid", 443,
       "The certificate read cannot look up no-such-host.invalid: "},
      {"a gateway that does not speak TLS", "127.0.0.1", notTls.port(),
       "The certificate read's handshake with 127.0.0.1:" + std::to_string(notTls.port()) + " failed: TLS error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole host buffer is cleared before each name is copied in.
    std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
    std::strcpy(ClientSettings.host, c.host);
    ClientSettings.port = c.port;
    EXPECT_EQ(vpnCertManager.InitCertContext(), -1);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
  answer.join();
  // Restores the host and port of the shared gateway for the tests that follow.
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(gateway_->port());
}

TEST_F(UserCertificates, AUserWithoutMatchingCertificatesHasAnEmptyListAndSuccess) {
  Put(gateway_->ca().ForeignPem("mallory"), "mallory.pem");
  // Finding no matching file is not an error: the read succeeds with zero entries.
  EXPECT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), 0u);
}

TEST(LargeGatewayCertificate, AGatewayCertificateOfMoreThan2048BytesStillSelectsTheUsers) {
  testsupport::TempTree state;
  // The third argument asks for extra names, so the gateway's certificate grows past the 2048
  // bytes checked below.
  testsupport::LoginGateway gateway("{}", "", "\"extra_names\": 120");
  ASSERT_TRUE(gateway.ok());
  logintest::ResetLoginState(gateway.port());
  platform::SetStateRoot(state.path());
  fs::create_directories(UserCertificateFolder());
  fs::copy_file(gateway.ca().UserPem("alice"), UserCertificateFolder() + "alice.pem");
  EXPECT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_GT(vpnCertManager.GatewayCertificate().size(), 2048u);
  EXPECT_EQ(vpnCertManager.Count(), 1u);
  vpnCertManager.Release();
  // Clears the state root so later tests do not use this temporary tree.
  platform::SetStateRoot("");
}

// The gateway's certificate read across a path that loses the gateway's full-size
// segments without a word (support/black_hole_path.h): the handshake steps down to
// segments that pass, within the read's limits, and the control connection that follows
// starts where it ended.
TEST(GatewayCertificateRead, AcrossABlackHoleTheHandshakeStepsDownUntilTheCertificateComes) {
  REQUIRE_NETWORK_NAMESPACE();
  testsupport::BlackHolePath path;
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(path.Narrow(1000));
  testsupport::TempTree state;
  testsupport::ClientLog log{state};
  logintest::ResetLoginState(path.sim().port());
  std::snprintf(ClientSettings.host, sizeof ClientSettings.host, "%s", testsupport::BlackHolePath::kGateway);
  platform::SetStateRoot(state.path());
  fs::create_directories(UserCertificateFolder());
  const TcpGatewayKey gateway = TcpGatewayKeyOfText(testsupport::BlackHolePath::kGateway);
  // Step 0 is noted before and after the read, so no learnt step carries into or out of this test.
  NoteTcpStep(gateway, 0, platform::TickCount64());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(vpnCertManager.InitCertContext(), 0) << log.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the read waited out a stall";
  EXPECT_FALSE(vpnCertManager.GatewayCertificate().empty());
  // Each segment size from 1360 down to 536 must be logged for the certificate read, with the
  // gateway address as the log shows it.
  for (const char* size : {"1360", "1240", "984", "536"})
    EXPECT_TRUE(log.Contains(std::string("TCP segment size is ") + size +
                             " for the certificate read to 203.0.113.2, cause open"))
        << size << "\n" << log.Text();
  // After four step-downs, the step learnt for this gateway is 4.
  EXPECT_EQ(LearntTcpStep(gateway, platform::TickCount64()), 4);
  NoteTcpStep(gateway, 0, platform::TickCount64());
  vpnCertManager.Release();
  platform::SetStateRoot("");
}

}  // namespace
