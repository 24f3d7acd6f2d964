#include "client/tunnel/tcp_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/tcp_handshake_race.h"
#include "client/net/tcp_segment_size.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/mtu_probe.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/session.h"
#include "platform/process.h"
#include "platform/socket_error.h"
#include "platform/tcp_progress.h"
#include "platform/text.h"
#include "platform/thread.h"

const TunnelOps vpnTunnelTcp = {TUNNEL_TYPE_TCP, "vpn_tunnel_tcp",    TcpTunnelOpen,     TcpTunnelClose,
                                TcpTunnelRead,   SendBusinessDataTCP, TcpTunnelKeepAlive};

namespace {

// The failure of a TLS write or read: its error code for the retry decision, and the
// socket error of this thread.
int32_t NoteFailure(VpnTunnel* tunnel, int sslError, int savedErrno) {
  tunnel->tunErr = sslError;
  SetTunnelLastSocketError(savedErrno != 0 ? platform::SocketErrorFromErrno(savedErrno) : 0);
  return sslError;
}

// The tunnel has no data connection (a reconnect failed): fail as a broken
// connection does, so the send thread may try to reconnect again.
int32_t NoConnection(VpnTunnel* tunnel) {
  tunnel->tunErr = SSL_ERROR_SYSCALL;
  SetTunnelLastSocketError(kWsaEnotconn);
  return -1;
}

// The header of a message into out: a data message's from the start made at the open,
// others formatted whole. Its length, or -1 when it does not fit.
int FormatHeader(VpnTunnel* tunnel, char* out, const char* action, int32_t length) {
  if (std::strcmp(action, kTcpDataAction) != 0)
    return FormatTcpDataHeader(out, kTcpMessageBufferSize, action, length, kTcpClientType);
  return FormatTcpDataHeaderAfter(out, kTcpMessageBufferSize, tunnel->dataHeaderStart, length, kTcpClientType);
}

// One message, header then body, with one TLS write (whose record then gathers until
// the next flush).
int32_t WriteMessage(VpnTunnel* tunnel, const char* action, const uint8_t* body, int32_t length,
                     const char* failureFormat) {
  if (!tunnel->dataSsl || !tunnel->messageBuffer) return NoConnection(tunnel);
  char* out = reinterpret_cast<char*>(tunnel->messageBuffer.get());
  int header = length < 0 ? -1 : FormatHeader(tunnel, out, action, length);
  if (length < 0 || header < 0 || length > kTcpMessageBufferSize - header) {
    // Not the connection's fault: no reconnect for a packet that cannot be framed.
    tunnel->tunErr = 0;
    SetTunnelLastSocketError(kWsaEmsgsize);
    return -1;
  }
  std::memcpy(out + header, body, static_cast<size_t>(length));
  int sslError = SSL_ERROR_NONE;
  errno = 0;
  int n = ChannelWrite(tunnel->dataSsl.get(), out, header + length, &sslError);
  int savedErrno = errno;
  if (n > 0) return n;
  LogError(failureFormat, sslError);
  NoteFailure(tunnel, sslError, savedErrno);
  return n;
}

// The session sends its control keep-alive a while after the gateway's last one, and
// one keep-alive waits for its answer: up to this many unanswered, the control
// connection, a connection of small messages, still answers.
constexpr int32_t kControlAnswersMisses = 1;

bool ControlAnswers() { return keepAliveMisses.load(std::memory_order_relaxed) <= kControlAnswersMisses; }

bool GatewayIsIpv6() { return std::strchr(ClientSettings.gatewayAddress, ':') != nullptr; }

// The one place that moves the segment size's step. Each change is logged with its
// cause: here, or, for the step an open's race kept, as its connection was made.
void TakeSegmentStep(VpnTunnel* tunnel, int step) {
  tunnel->segmentStep = step;
  tunnel->segmentChangedMs = platform::TickCount64();
}

void MoveSegmentStep(VpnTunnel* tunnel, int step, const char* cause) {
  TakeSegmentStep(tunnel, step);
  LogTcpSegmentSize(step, GatewayIsIpv6(), tunnel->ops->name, ClientSettings.gatewayAddress, cause);
}

// Asks the next open for step, for cause, when the reopen budget lets the connection be
// opened again now; false (nothing asked) when it does not, said once until a reopen
// goes again.
bool AskReopen(VpnTunnel* tunnel, int step, const char* cause) {
  if (!tunnel->reopenBudget.Take(platform::TickCount64())) {
    if (!tunnel->reopenRefusalSaid)
      LogInfo("TCP segment size of %s kept (%s): opened again for its size %u times within %u s", tunnel->ops->name,
              cause, kTcpSizeReopens, static_cast<unsigned>(kTcpSizeReopenWindowMs / 1000));
    tunnel->reopenRefusalSaid = true;
    return false;
  }
  tunnel->reopenRefusalSaid = false;
  tunnel->segmentStepAsked = step;
  tunnel->segmentAskCause = cause;
  return true;
}

// Asks the next open for the step below the segments in use, within the reopen budget;
// false at the smallest size, where a stall is left to the stall limit.
bool AskSmallerSegments(VpnTunnel* tunnel, uint32_t segmentInUse, const char* cause) {
  const int below = TcpStepBelow(tunnel->segmentStep, segmentInUse, GatewayIsIpv6());
  return below >= 0 && AskReopen(tunnel, below, cause);
}

// A look at the open data connection on fd: true when it stalls on its full-size
// segments and a smaller size is left, which the next open then takes. At the smallest
// size a stall is left to the stall limit. The handshake's looks are the open's race's
// (tcp_handshake_race.h).
bool DataConnectionStalls(void* context, int fd, bool /*handshake*/) {
  auto* tunnel = static_cast<VpnTunnel*>(context);
  platform::TcpProgress progress;
  if (!platform::ReadTcpProgress(fd, &progress)) return false;
  TcpStallContext judged;
  judged.controlAnswers = ControlAnswers();
  judged.limitMs = tunnelSettings.tcpStallMs;
  if (JudgeTcpProgress(&tunnel->stallWatch, progress, platform::TickCount64(), judged) != TCP_STALLED) return false;
  return AskSmallerSegments(tunnel, progress.segmentSize, "stall");
}

// Sends the echoes the download watch asks for through the data connection, as the
// user's packets go, and logs what it learnt. An echo that cannot go is lost, as one the
// path drops. False when a write failed (tunErr set as a failed write sets it).
bool CarryDownloadWatch(VpnTunnel* tunnel, const DownloadWatchActions& actions) {
  bool written = true;
  uint8_t echo[kTargetEchoBytes];
  for (uint32_t i = 0; i < actions.probeCount && written; ++i) {
    const ProbeRequest& p = actions.probes[i];
    if (p.size > sizeof echo || !BuildProbeEcho(echo, p.size, tunnel->probeSession, p.target, p.sequence))
      continue;
    written = WriteMessage(tunnel, kTcpDataAction, echo, p.size, "SendBusinessDataTCP: SSL_write failed with %d") > 0;
  }
  if (actions.probeCount != 0 && written) written = TcpTunnelFlush(tunnel) == 1;
  if (actions.chosenTarget != 0) {
    char target[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &actions.chosenTarget, target, sizeof target);
    LogInfo("Download probes of %s go to %s", tunnel->ops->name, target);
  }
  if (actions.noTarget)
    LogInfo("No download probe target answers through %s: a download that stalls alone is not seen",
            tunnel->ops->name);
  return written;
}

// The first judgement of a new connection found the target silent: the step a download
// verdict took just before, on the connection this one replaced, was taken on no
// evidence, and is given back. True when the connection is opened again for it.
bool TargetFoundSilent(VpnTunnel* tunnel, uint32_t silent) {
  char target[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &silent, target, sizeof target);
  LogInfo("No echo reply came down a new %s from %s, nothing held before it: the target is silent", tunnel->ops->name,
          target);
  const int before = tunnel->stepBeforeDownloadVerdict;
  tunnel->stepBeforeDownloadVerdict = -1;
  return before >= 0 && before < tunnel->segmentStep && tunnel->opens == tunnel->opensAtDownloadVerdict + 1 &&
         AskReopen(tunnel, before, "silent target");
}

// The periodic look of the download watch: true when the connection is to be opened
// again (the download stalls and a smaller segment size is left, or a silent target
// gives back the size its verdict took), or when an echo could not be written.
bool DownloadWatchReopens(VpnTunnel* tunnel, int fd) {
  TcpDownloadWatch& watch = tunnel->downloadWatch;
  platform::TcpProgress progress;
  const bool known = platform::ReadTcpProgress(fd, &progress);
  DownloadLookFacts facts;
  facts.controlAnswers = ControlAnswers();
  // What came behind a gap since the connection opened: the kernel counts it per
  // connection. A count that cannot be read shows no silent target: it may hide a gap.
  facts.gapSeen = !known || !progress.outOfOrderKnown || progress.outOfOrderPackets != 0;
  const uint32_t judged = watch.target();
  const DownloadWatchActions actions = watch.OnLook(platform::TickCount64(), facts);
  if (!CarryDownloadWatch(tunnel, actions)) return true;
  if (actions.silentTarget != 0) return TargetFoundSilent(tunnel, actions.silentTarget);
  if (!actions.stalled || !known) return false;
  const int before = tunnel->segmentStep;
  if (!AskSmallerSegments(tunnel, progress.segmentSize, "stall")) return false;
  char target[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &judged, target, sizeof target);
  LogInfo("No echo reply came down %s from %s within %u ms: the download stalls", tunnel->ops->name, target,
          tunnelSettings.tcpDownloadReplyMs);
  tunnel->stepBeforeDownloadVerdict = before;
  tunnel->opensAtDownloadVerdict = tunnel->opens;
  return true;
}

// A smaller size kept for its time is raised a step on a timer while the connection
// lives. TCP_MAXSEG binds only a connection not made yet (the kernel keeps the sizes
// the handshake agreed, both ways), so a raise opens the connection again: once the
// user's packets have gone neither way for kTcpRaiseQuietMs, so that nothing in flight
// is lost, or, on a connection that is never that quiet, kTcpRaiseBusyWaitMs after the
// raise came due. A path still narrow turns the raise back with a stall of a few
// seconds, which a busy connection feels: it takes that once per two raise times at
// most. Not while the download watch waits for an echo's reply.
constexpr uint64_t kTcpRaiseQuietMs = 2000;
constexpr uint64_t kTcpRaiseBusyWaitMs = 300000;

bool RaiseDue(VpnTunnel* tunnel, uint64_t nowMs) {
  if (tunnel->segmentStep <= 0 || nowMs < tunnel->segmentChangedMs) return false;
  const uint64_t kept = nowMs - tunnel->segmentChangedMs;
  if (kept < tcpStepTimings.raiseMs) return false;
  const TcpDownloadWatch& watch = tunnel->downloadWatch;
  const bool asking =
      watch.state() == DownloadWatchState::kProbing || watch.state() == DownloadWatchState::kChoosingTarget;
  const bool quiet = !asking && nowMs - watch.lastTrafficMs() >= kTcpRaiseQuietMs;
  if (!quiet && kept < tcpStepTimings.raiseMs + kTcpRaiseBusyWaitMs) return false;
  return AskReopen(tunnel, tunnel->segmentStep - 1, "raise");
}

// The size this open starts with: at the first, the one the handshakes before needed;
// then the one a look asked for, else the one that works, or the next larger one once
// the smaller has been kept long enough.
void ChooseSegmentStep(VpnTunnel* tunnel) {
  const uint64_t now = platform::TickCount64();
  if (!tunnel->segmentStepChosen) {
    tunnel->segmentStepChosen = true;
    const int learnt = LearntTcpStep(TcpGatewayKeyOfText(ClientSettings.gatewayAddress), now);
    if (learnt > 0) MoveSegmentStep(tunnel, learnt, "learnt");
  }
  if (tunnel->segmentStepAsked >= 0) {
    MoveSegmentStep(tunnel, tunnel->segmentStepAsked, tunnel->segmentAskCause);
    tunnel->segmentStepAsked = -1;
  } else if (tunnel->segmentStep > 0 && now - tunnel->segmentChangedMs >= tcpStepTimings.raiseMs) {
    MoveSegmentStep(tunnel, tunnel->segmentStep - 1, "raise");
  }
}

// The data connection's tries, on one context, until the race names the one that is
// kept. The first try's socket is the tunnel's published one, so that the teardown can
// cut its connect short; every TLS object's waits end on the tunnel's abort.
class DataLegs : public HandshakeLegs {
 public:
  DataLegs(VpnTunnel* tunnel, SSL_CTX* context) : HandshakeLegs(context), tunnel_(tunnel) {}

  bool Adopt(int leg, platform::UniqueFd socket) override {
    // Published before the connect, so that the teardown can cut the connect short.
    if (leg == 0) return PublishDataSocket(tunnel_, std::move(socket));
    return HandshakeLegs::Adopt(leg, std::move(socket));
  }

  bool Prepare(int /*leg*/, SSL* ssl) override {
    ControlChannel* channel = ChannelOf(ssl);
    if (channel == nullptr) return false;
    // Only the send thread works on this connection; its exit event ends every wait.
    channel->abort = tunnel_->abort;
    return true;
  }

  // The winner's TLS object; a later try's socket is published in place of the first's
  // (dropped by now). False when the connection was cut meanwhile.
  bool Keep(int leg, std::unique_ptr<SSL, SslFree>* ssl) {
    if (leg != 0 && !PublishDataSocket(tunnel_, TakeSocket(leg))) return false;
    *ssl = TakeSsl(leg);
    return true;
  }

 protected:
  void CloseSocket(int leg) override {
    if (leg == 0)
      CloseDataSocket(tunnel_);
    else
      HandshakeLegs::CloseSocket(leg);
  }

 private:
  VpnTunnel* tunnel_;
};

// Why the open failed, by the step at which the race's first connection did.
int32_t OpenFailure(const HandshakeRaceResult& race) {
  switch (race.firstFailure) {
    case HandshakeLegFailure::kSocket:
      return kTcpSocketFailed;
    case HandshakeLegFailure::kConnect:
      return kTcpConnectFailed;
    case HandshakeLegFailure::kTlsObject:
      return kTcpSslObjectFailed;
    case HandshakeLegFailure::kTlsAttach:
      return kTcpSslAttachFailed;
    default:
      return race.connected ? kTcpHandshakeFailed : kTcpConnectFailed;
  }
}

// The data connection, its handshake raced at the tunnel's step and smaller ones beside
// it while the gateway's answer does not come.
int32_t OpenDataConnection(VpnTunnel* tunnel) {
  platform::IgnoreBrokenPipes();
  const char* gateway = ClientSettings.gatewayAddress;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  const bool ipv6 = GatewayIsIpv6();
  bool numeric = false;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ClientSettings.port);
    numeric = ::inet_pton(AF_INET6, gateway, &a->sin6_addr) == 1;
    addressLength = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(ClientSettings.port);
    numeric = ::inet_pton(AF_INET, gateway, &a->sin_addr) == 1;
    addressLength = sizeof(sockaddr_in);
  }
  // A text that is no address would leave the all-zero address, which reaches this
  // host itself: that is no way to the gateway.
  if (!numeric) return kTcpConnectFailed;
  std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return kTcpSslObjectFailed;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // Whatever fails from here on leaves nothing open: the TLS objects go with their
  // owners, and the socket is taken back out of the tunnel.
  struct Unpublish {
    VpnTunnel* tunnel;
    bool keep = false;
    ~Unpublish() {
      if (!keep) CloseDataSocket(tunnel);
    }
  } unpublish{tunnel};
  DataLegs legs(tunnel, context.get());
  HandshakeTarget target;
  target.address = address;
  target.length = addressLength;
  HandshakeRaceLimits limits;
  limits.stop = tunnel->abort;
  limits.connectLimitMs = controlStallLimitMs;
  limits.idleLimitMs = controlStallLimitMs;
  limits.name = tunnel->ops->name;
  // The tunnel's step was logged as it was chosen.
  const HandshakeRaceResult race = RaceTlsHandshakes(target, tunnel->segmentStep, &legs, limits, nullptr);
  if (race.winner < 0) return OpenFailure(race);
  std::unique_ptr<SSL, SslFree> ssl;
  if (!legs.Keep(race.winner, &ssl)) return kTcpConnectFailed;
  int handshakeError = SSL_ERROR_NONE;
  // Done already: this only settles the channel's own view of the connection.
  if (ChannelHandshake(ssl.get(), &handshakeError) <= 0) return kTcpHandshakeFailed;
  if (race.kept != tunnel->segmentStep) TakeSegmentStep(tunnel, race.kept);
  if (!AcceptGatewayCertificate(platform::FieldText(ClientSettings.host), ClientSettings.port, ssl.get()))
    return kTcpHandshakeFailed;
  // Its later waits look at the connection as they go; the first look is taken now.
  const int socket = SSL_get_fd(ssl.get());
  tunnel->stallWatch = TcpStallWatch{};
  DataConnectionStalls(tunnel, socket, false);
  ControlChannel* channel = ChannelOf(ssl.get());
  channel->stalled = DataConnectionStalls;
  channel->stallContext = tunnel;
  channel->stallLookMs = tcpStepTimings.lookMs;
  // Inbound messages are taken from as much of the stream as has come, not record by
  // record; outbound records gather and go out a batch at a time (TcpTunnelFlush).
  SSL_set_read_ahead(ssl.get(), 1);
  if (!ChannelGatherWrites(ssl.get(), kTcpGatherBytes)) return kTcpSslObjectFailed;
  tunnel->dataHeaderStart = TcpDataHeaderStart(kTcpDataAction);

  // Kept over reconnects: made once per tunnel, never per packet.
  if (!tunnel->messageBuffer) {
    tunnel->messageBuffer.reset(new (std::nothrow) uint8_t[kTcpMessageBufferSize]);
    if (!tunnel->messageBuffer) return kTcpSslObjectFailed;
  }
  unpublish.keep = true;
  tunnel->dataSslCtx = std::move(context);
  tunnel->dataSsl = std::move(ssl);
  tunnel->rx->length = 0;
  tunnel->tx->length = 0;
  tunnel->keepAliveDue = -static_cast<int64_t>(tunnelSettings.tcpKeepAliveMs) * kDueTimeUnitsPerMs;
  // The send thread wakes on inbound messages through the event.
  SetSslSocketEvent(tunnel->dataSsl.get(), dynamic_cast<SocketReadEvent*>(tunnel->event));
  return 0;
}

}  // namespace

int32_t TcpTunnelOpen(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return -2;
  ChooseSegmentStep(tunnel);
  const int32_t result = OpenDataConnection(tunnel);
  if (result != 0) return result;
  ++tunnel->opens;
  // The first thing up a new connection: the echoes that find a target, or ask it
  // whether the download passes now.
  CarryDownloadWatch(tunnel, tunnel->downloadWatch.OnOpen(platform::TickCount64()));
  return 0;
}

void TcpTunnelWatchDownload(VpnTunnel* tunnel, const ProbeSession& session) {
  if (tunnel == nullptr || tunnel->ops != &vpnTunnelTcp || !tunnel->dataSsl) return;
  tunnel->probeSession = session;
  uint32_t candidates[kMaxProbeTargets];
  const uint32_t count = ProbeCandidates(candidates, kMaxProbeTargets);
  DownloadWatchTiming timing;
  timing.quietMs = tunnelSettings.tcpDownloadQuietMs;
  timing.replyWaitMs = tunnelSettings.tcpDownloadReplyMs;
  CarryDownloadWatch(tunnel, tunnel->downloadWatch.Start(std::span<const uint32_t>(candidates, count), timing,
                                                         platform::TickCount64()));
}

bool TcpTunnelTakesProbeReply(VpnTunnel* tunnel, std::span<const uint8_t> packet) {
  TcpDownloadWatch& watch = tunnel->downloadWatch;
  ProbeReply reply;
  if (!watch.Listening() || !ReadProbeReply(packet, tunnel->probeSession, &reply)) return false;
  // A reply asks for no echo: nothing is written from the inbound path.
  CarryDownloadWatch(tunnel, watch.OnReply(reply, platform::TickCount64()));
  return true;
}

bool TcpTunnelNeedsReopen(VpnTunnel* tunnel) {
  if (tunnel == nullptr || !tunnel->dataSsl) return false;
  const int fd = SSL_get_fd(tunnel->dataSsl.get());
  if (!DataConnectionStalls(tunnel, fd, false) && !DownloadWatchReopens(tunnel, fd) &&
      !RaiseDue(tunnel, platform::TickCount64()))
    return false;
  // Failed as a connection that broke: the reconnect takes the size asked for.
  tunnel->tunErr = SSL_ERROR_SYSCALL;
  SetTunnelLastSocketError(kWsaEconnaborted);
  return true;
}

int32_t TcpTunnelClose(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return -2;
  if (tunnel->dataSsl) {
    SetSslSocketEvent(tunnel->dataSsl.get(), nullptr);
    ChannelShutdown(tunnel->dataSsl.get());
  }
  tunnel->dataSsl.reset();
  tunnel->dataSslCtx.reset();
  CloseDataSocket(tunnel);
  return 0;
}

int32_t TcpTunnelRead(VpnTunnel* tunnel, uint8_t* buffer, int32_t length) {
  if (tunnel == nullptr) return -1;
  if (!tunnel->dataSsl) return NoConnection(tunnel);
  int sslError = SSL_ERROR_NONE;
  errno = 0;
  int n = ChannelRead(tunnel->dataSsl.get(), buffer, length, &sslError);
  if (n > 0) {
    tunnel->rx->length += n;
    return n;
  }
  NoteFailure(tunnel, sslError, errno);
  return n;
}

int32_t SendBusinessDataTCP(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t /*ipVersion*/) {
  if (tunnel == nullptr) return -1;
  if (length > kMaxSlotPacket) length = -1;  // refused below, never copied
  return WriteMessage(tunnel, kTcpDataAction, buffer + kSlotHeadroom, length,
                      "SendBusinessDataTCP: SSL_write failed with %d");
}

int32_t TcpTunnelKeepAlive(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return -1;
  int32_t n = WriteMessage(tunnel, kTcpKeepAliveAction, reinterpret_cast<const uint8_t*>(kTcpKeepAliveBody),
                           static_cast<int32_t>(std::strlen(kTcpKeepAliveBody)),
                           "TCP tunnel keep-alive SSL_write failed with %d");
  if (n <= 0) return n;
  int32_t flushed = TcpTunnelFlush(tunnel);
  return flushed == 1 ? n : flushed;
}

int32_t TcpTunnelFlush(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return -1;
  if (!tunnel->dataSsl) return NoConnection(tunnel);
  int sslError = SSL_ERROR_NONE;
  errno = 0;
  int r = ChannelFlush(tunnel->dataSsl.get(), &sslError);
  int savedErrno = errno;
  if (r == 1) return 1;
  LogError("SendBusinessDataTCP: SSL_write failed with %d", sslError);
  NoteFailure(tunnel, sslError, savedErrno);
  return r;
}

void TcpTunnelWritten(VpnTunnel* tunnel, uint64_t* taken, uint64_t* out) {
  *taken = *out = 0;
  if (tunnel != nullptr && tunnel->dataSsl) ChannelWritten(tunnel->dataSsl.get(), taken, out);
}

uint64_t TcpTunnelRecordsTaken(VpnTunnel* tunnel) {
  return tunnel != nullptr && tunnel->dataSsl ? ChannelRecordsTaken(tunnel->dataSsl.get()) : 0;
}
