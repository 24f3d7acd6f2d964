#include "client/tunnel/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <thread>

#include "client/core/crash_dump.h"
#include "client/core/gateway_certificate_pin.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/adapter_dns.h"
#include "client/net/dns_client_service.h"
#include "client/net/dns_relay.h"
#include "client/net/packet_mapping.h"
#include "client/net/physical_dns.h"
#include "client/net/resources.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_adapter.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/net/tcp_mss.h"
#include "client/net/too_big_reply.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_connection_open.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/mtu_search.h"
#include "client/tunnel/path_reports.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/setup_replies.h"
#include "client/tunnel/supervisor.h"
#include "client/net/tcp_segment_size.h"
#include "client/tunnel/tunnel_mtu.h"
#include "client/tunnel/udp_tunnel.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/address_change.h"
#include "platform/crash.h"
#include "platform/event.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "resources/strings.h"

std::atomic<int32_t> keepAliveMisses{0};
std::atomic<int32_t> overlapBalloonPending{0};
SessionTimingRecord sessionTiming;
SessionHooks sessionHooks;

namespace {

constexpr uint32_t kStringServerAddress = 2039;
constexpr uint32_t kStringConnecting = 2040;
constexpr uint32_t kStringSecurityAuth = 2041;
constexpr uint32_t kStringRequestResource = 2042;
constexpr uint32_t kStringConnected = 2043;
constexpr uint32_t kConnectPauseMs = 50;
// How long the teardown lets the send thread end on its own before it cuts the data
// connection under it.
constexpr uint32_t kSendThreadQuickStopMs = 500;

// Wait-list positions of the main loop.
enum SessionWake : int {
  WAKE_STOP = 0,
  WAKE_CONTROL = 1,
  WAKE_ADAPTER_READ = 2,
  WAKE_KEEPALIVE = 3,
  WAKE_UDP_DATA = 4,
  WAKE_ADDRESS_CHANGE = 5,
  // Accesses the send thread found: the session reports them on the control connection.
  WAKE_ACCESS_LOGS = 6,
  // The UDP tunnel's socket reported a narrower path.
  WAKE_PATH_REPORT = 7,
  // A deadline of the path MTU search.
  WAKE_PROBE_TIMER = 8,
};

// The adapter reads into ring slots, one byte past the largest packet.
static_assert(kSlotHeadroom == kTapReadHeadroom && kMaxSlotPacket + kSlotTailroom >= kTapReadSize);

// A session result that is not decided yet.
constexpr int32_t kGoOn = 1;

// The adapter is drained per wake-up, up to this many packets per read call, and at most
// kAdapterDrainLimit packets before the other objects of the wait list get their turn.
constexpr uint32_t kAdapterReadBatch = 64;
constexpr uint32_t kAdapterDrainLimit = 256;
// Batches of received datagrams taken per wake-up at most.
constexpr uint32_t kUdpDrainRounds = 8;
// How often the loop looks at the segment-size witnesses of the handshakes: the
// session makes none for hours, and none may stay open past its time meanwhile.
constexpr uint64_t kWitnessLookSeconds = 5;

// No path sized for a SYN either way: the adapter's size alone limits it.
void ClearSynLimits() {
  confirmedPacketSize.store(0, std::memory_order_relaxed);
  confirmedBothWaysSize.store(0, std::memory_order_relaxed);
}

// A send thread whose session's teardown gave up waiting for it. Touched by the
// supervisor thread only (teardowns and session starts).
std::unique_ptr<SendThread> earlierSendThread;

// What a send thread reads besides its own objects, released once it has ended: the
// adapter it writes to, the DNS servers and resource tables it compares packets with,
// and the packet ring.
void CloseAdapter() { TapdevClose(); }
void ClearDnsServers() {
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
  TunnelInfo.dnsCount = 0;
}
// The tables go under their lock, with their count: the windows read them by it.
void ReleaseResources() { ReleaseResourceTables(); }

class Session {
 public:
  explicit Session(platform::Event* stop) : stop_(stop) {}
  // Set-up and wait loop; the session's result.
  int32_t SetUpAndServe();
  void Teardown();

 private:
  int32_t SetUp();
  // The session's result, or the one of a stop when the stop request is set.
  int32_t StoppedOr(int32_t result);
  int32_t HandlerResult(int32_t result);
  int32_t Request(const char* action, char* buffer, int32_t size);
  void StartRelaysAndHoldDnsClient();
  int32_t MainLoop();
  // The turn of the wait list's object at index woke.
  int32_t OnWake(int woke);
  int32_t OnControlMessage();
  int32_t OnAdapterRead();
  int32_t OnKeepAliveTimer();
  int32_t OnAccessLogs();
  // A write on the control connection that gave up leaves it broken: the session ends.
  int32_t ControlStillUsable() const;
  void OnUdpData();
  void OnPathReport();
  // The path MTU search of a UDP tunnel: its start, its deadlines, and what it asks for
  // after each event (probes to the send thread, a size for the adapter, log lines).
  void StartPathSearch();
  void OnProbeTimer();
  void Carry(const PmtuActions& actions);
  // What a SYN may announce, as the search has it now.
  void PublishSynLimit() const;
  int32_t StartAdapterRead();
  // A packet read into the slot at producerIndex: mapped, and filled in when it is
  // allowed (true), else its slot is kept for the next read.
  bool TakeAdapterPacket(uint32_t length);
  void NoteAdapterReadFailure();

  SSL* ssl() const { return control_ ? control_->ssl.get() : nullptr; }
  VpnTunnel* tunnel() const { return shared_ ? shared_->tunnel.get() : nullptr; }
  // Stops the send thread; false when it is still running after the limit.
  bool StopSendThread();

  platform::Event* stop_;
  // What the send thread works with (the data tunnel, its events and timer, its exit
  // event), shared with it.
  std::shared_ptr<SendThreadObjects> shared_;
  std::shared_ptr<GatewayTlsConnection> control_;
  std::unique_ptr<SocketReadEvent> controlEvent_;
  std::unique_ptr<platform::AddressChangeNotifier> addressChange_;
  // The adapter read's event follows the device itself while a read is pending: the
  // session thread takes the packet when it wakes, with no other thread in between.
  std::unique_ptr<platform::DeviceReadEvent> adapterReadEvent_;
  std::unique_ptr<platform::WaitableTimer> keepAliveTimer_;
  bool ringCreated_ = false;
  std::unique_ptr<char[]> reply_;
  bool exitMessagePending_ = false;
  uint64_t lastCheckTime_ = 0;
  uint64_t witnessLookDue_ = 0;
  std::unique_ptr<SendThread> sendThread_;
  bool relaysStarted_ = false;
  bool readFailing_ = false;
  // Free ring slots taken and not filled yet; the first of them (at producerIndex) is
  // the one the pending adapter read fills.
  uint32_t freeCredits_ = 0;
  // The path to the gateway as read before the session's own routes, and the adapter's
  // MTU that follows it.
  GatewayPath gatewayPath_{AF_INET, kDefaultPathMtu};
  SessionAdapterMtu adapterMtu_;
  PmtuSearch search_;
  std::unique_ptr<platform::WaitableTimer> probeTimer_;
};

int32_t Session::HandlerResult(int32_t result) {
  if (result == 0) return kGoOn;
  if (result != -1) exitMessagePending_ = true;
  return result;
}

int32_t Session::Request(const char* action, char* buffer, int32_t size) {
  return Request_alloaction(ssl(), buffer, size, action) == 0 ? kGoOn : -1;
}

int32_t Session::SetUp() {
  lastCheckTime_ = TunnelNowSeconds();
  // The host is as the user typed it, the session id as the gateway or the command line
  // gave it.
  const std::string host = LogSafeText(platform::FieldText(ClientSettings.host), sizeof ClientSettings.host);
  LogInfo("SSLVPN Server addr: %s:%d", host.c_str(), ClientSettings.port);
  LogUser("%s %s:%d", LoadResString(kStringServerAddress), host.c_str(), ClientSettings.port);
  LogInfo("Cookie: %s",
          LogSafeText(platform::FieldText(ClientSettings.sessionId), sizeof ClientSettings.sessionId).c_str());

  LogInfo("Connecting to server...");
  LogUser("%s", LoadResString(kStringConnecting));
  ConnectionState = STATE_CONNECT;
  platform::SleepMs(kConnectPauseMs);

  // A send thread of an earlier session that outlived its teardown still uses the
  // packet ring, the tables and the adapter: no new session until it is gone.
  if (!FinishEarlierSendThread(sessionTiming.threadStopMs, stop_)) {
    LogError("The previous session's send thread is still running");
    return -1;
  }
  shared_ = std::make_shared<SendThreadObjects>();
  controlEvent_ = std::make_unique<SocketReadEvent>();
  addressChange_ = std::make_unique<platform::AddressChangeNotifier>();
  adapterReadEvent_ = std::make_unique<platform::DeviceReadEvent>();
  keepAliveTimer_ = std::make_unique<platform::WaitableTimer>();
  probeTimer_ = std::make_unique<platform::WaitableTimer>();
  ringCreated_ = CreatePacketRing() == 0;
  reply_.reset(new (std::nothrow) char[kControlReplyBufferSize]);
  if (!shared_->valid() || !controlEvent_->valid() || !adapterReadEvent_->valid() ||
      !keepAliveTimer_->valid() || !probeTimer_->valid() || !ringCreated_ || !reply_) {
    LogError("Failed to create event object");
    return -1;
  }
  std::memset(reply_.get(), 0, kControlReplyBufferSize);

  control_ = std::make_shared<GatewayTlsConnection>();
  control_->context.reset(SSL_CTX_new(TLS_client_method()));
  if (!control_->context) {
    LogError("Failed to initialize SSL context");
    return -1;
  }
  SSL_CTX_set_verify(control_->context.get(), SSL_VERIFY_NONE, nullptr);

  std::memcpy(gatewayConnection.host, ClientSettings.host,
              std::min(sizeof gatewayConnection.host, sizeof ClientSettings.host));
  gatewayConnection.host[sizeof gatewayConnection.host - 1] = '\0';
  gatewayConnection.port = ClientSettings.port;
  if (OpenControlConnection(control_.get(), stop_) != 0) return -1;
  if (!AcceptGatewayCertificate(gatewayConnection.host, gatewayConnection.port, ssl())) return -1;

  LogUser("%s", LoadResString(kStringSecurityAuth));
  LogInfo("Security Authenticating...");
  ConnectionState = STATE_SECURITY_AUTH;
  char* reply = reply_.get();
  int32_t r = Request("SSLVPN_IP_SEC_DETECT_REQUEST", reply, kControlReplyBufferSize);
  if (r != kGoOn) return r;
  if ((r = HandlerResult(SecurtyDetect(ssl(), reply))) != kGoOn) return r;

  LogInfo("Authenticating...");
  ConnectionState = STATE_AUTHENTICATE;
  if ((r = Request("action/TunnelInfo", reply, kControlReplyBufferSize)) != kGoOn) return r;

  LogInfo("Initializing TAP device...");
  ConnectionState = STATE_TAP_INIT;
  gatewayPath_ = ReadPathAndRouteGateway();
  // A stop request ends the waits for the adapter's address.
  if ((r = HandlerResult(ProcessAuthData(reply, stop_))) != kGoOn) return r;

  LogInfo("Requesting IP resource...");
  LogUser("%s", LoadResString(kStringRequestResource));
  if (!QueryPhysicalAdapter()) return -1;
  {
    std::unique_ptr<char[]> resources(new (std::nothrow) char[kResourceReplyBufferSize]);
    if (!resources) {
      LogError("malloc resBuf error.");
      return -1;
    }
    resources[0] = '\0';
    if ((r = Request("action/UserResource", resources.get(), kResourceReplyBufferSize)) != kGoOn)
      return r;
    if ((r = HandlerResult(ProcessResource(resources.get()))) != kGoOn) return r;
  }

  // The user interface's thread reads the count (IsUsbkeyRemoved) while a session sets up.
  std::atomic_ref<int32_t>(TunnelInfo.usbkeyRuleCount).store(-1, std::memory_order_relaxed);
  if ((r = Request("SSLVPN_IP_USBKEY_INFO_REQUEST", reply, kControlReplyBufferSize)) != kGoOn)
    return r;
  if ((r = HandlerResult(ProcessUsbkeyInfo(reply))) != kGoOn) return r;
  if (TunnelInfo.usbkeyRuleCount > 0 && sessionHooks.recordUsbkeyDevices)
    sessionHooks.recordUsbkeyDevices();

  LogInfo("Initializing Vpn Tunnel ...");
  LogInfo("Vpn data tunnel type in file config value is %d", ClientSettings.tunMode);
  ConnectionState = STATE_TUN_INIT;
  shared_->control = control_;
  // A stop request ends the opening; the opened tunnel's waits end on the send thread's
  // exit event, which lives as long as that thread.
  TunnelSessionObjects objects{shared_->udpEvent.get(), shared_->tcpEvent.get(), shared_->tunnelTimer.get(),
                               ssl(), &shared_->exitEvent, stop_};
  if (OpenSessionDataTunnel(objects, &shared_->tunnel) != 0) return -2;
  // The adapter outlives sessions: each one sizes it for the kind that opened.
  adapterMtu_.Open(*shared_->tunnel, gatewayPath_);

  LogInfo("Connection established");
  LogUser("%s", LoadResString(kStringConnected));
  if (TunnelInfo.overlapFound) {
    overlapBalloonPending = 1;
    if (sessionHooks.overlapNotice) sessionHooks.overlapNotice();
  }

  SetSslSocketEvent(ssl(), controlEvent_.get());
  lastUserDataTime = TunnelNowSeconds();
  producerIndex = 0;
  consumerIndex = 0;
  if (TakeFreeSlot(nullptr) != RING_SLOT_TAKEN || StartAdapterRead() != kGoOn) {
    LogError("Error while reading tap devices");
    return -1;
  }
  freeCredits_ = 1;

  keepAliveTimer_->SetTimer(sessionTiming.keepAliveFirstMs, 0);
  retryCount = 0;
  keepAliveMisses = 0;

  OsVersionInfo version;
  if (GetOsVersion(&version) && version.dwMajorVersion >= 10) StartRelaysAndHoldDnsClient();

  // What every probe of the session shares, fixed before the send thread makes any.
  uint32_t source = 0;
  inet_pton(AF_INET, TunnelInfo.virtualIp, &source);
  if (!MakeProbeSession(source, &shared_->probes.session)) LogError("Failed to draw the probes' random value");
  sendThread_ = std::make_unique<SendThread>();
  if (!sendThread_->Start(shared_)) {
    LogError("Create enc thread failed: %u", static_cast<unsigned>(errno));
    return -1;
  }
  // Accesses that an earlier session found and did not get out go first.
  if (EnableLog != 0 || EnableForm != 0) shared_->accessLogs->ready().Set();
  StartPathSearch();

  ConnectionState = STATE_CONNECTED;
  // Beside the session: the user may hold the page's opening, never the traffic.
  StartLoginRedirectPage();
  return kGoOn;
}

void Session::StartRelaysAndHoldDnsClient() {
  relaysStarted_ = StartDnsRelays();
  if (TunnelInfo.dnsCount != 0) HoldDnsClientService();
  bool networkHint = false;
  for (const auto& record : dnsRecords) networkHint |= record && !record->dhcpNetworkHint.empty();
  if (relaysStarted_ && networkHint && !addressChange_->Request())
    LogError("Notify addr change failed, last error : %d", addressChange_->LastError());
}

int32_t Session::StartAdapterRead() {
  adapterReadEvent_->Reset();
  return TapdevRead(ProducerSlot().headroom, adapterReadEvent_.get()) ? kGoOn : -1;
}

int32_t Session::OnControlMessage() {
  int32_t total = 0;
  if (ReadPacket(ssl(), reply_.get(), kControlReplyBufferSize, &total, nullptr) == 0) {
    LogError("Error while reading SSL packet");
    return -1;
  }
  TunnelInfo.rxBytes += static_cast<uint64_t>(total);
  TunnelInfo.rxMessages += 1;
  char reason[kReasonBufferSize] = {};
  GetResponseReason(reply_.get(), reason);
  if (std::strcmp(reason, "SSLVPN_IP_SERVER_KEEP_ALIVE") == 0) {
    LogInfo("Keep-alive received");
    keepAliveTimer_->SetTimer(sessionTiming.keepAliveFirstMs, 0);
    keepAliveMisses = 0;
    return kGoOn;
  }
  if (std::strcmp(reason, "SSLVPN_IP_RES_ACCESS_LOG_RESP") == 0) return kGoOn;
  exitMessagePending_ = true;
  if (std::strcmp(reason, "18") == 0) {
    LogError("Due to the long time no operation, the login session has been canceled");
    return SESSION_IDLE_TIMEOUT;
  }
  if (std::strcmp(reason, "0") == 0) {
    LogError("The login session has been canceled by administrator or the account has been logged elsewhere");
    return SESSION_CANCELLED;
  }
  if (std::strcmp(reason, "19") == 0) return SESSION_ONLINE_TIME_OVER;
  LogError("Received unexpected header");
  LogError("header : %s", LogSafeText(reason, kReasonBufferSize).c_str());
  return SESSION_ENDED;
}

void Session::NoteAdapterReadFailure() {
  // Logged once per failing streak: a flapping device must not flood the log.
  if (!readFailing_) LogError("Error while reading tap devices");
  readFailing_ = true;
}

bool Session::TakeAdapterPacket(uint32_t length) {
  readFailing_ = false;
  // A packet the adapter dropped for its length (counted there).
  if (length == 0) return false;
  std::span<uint8_t> packet(ProducerSlot().packet, length);
  // An IPv4 packet with DF that the UDP tunnel cannot carry whole is answered as a
  // router answers it, quoted as the host sent it.
  TooBigQuote tooBig;
  const VpnTunnel* udp = tunnel();
  const bool tooBigWithDf = udp != nullptr && udp->ops->type == TUNNEL_TYPE_UDP &&
                            KeepTooBigQuote(packet, tunnelPacketLimit.load(std::memory_order_relaxed), &tooBig);
  MapOutgoingPacketAddress(packet);
  if (CheckPacketAllowed(packet) != 0) return false;
  if (tooBigWithDf) {
    ReplyTooBig(tooBig);
    return false;
  }
  ClampTcpMssToAdapter(packet, SynWay::kUp);
  FillSlot(static_cast<int32_t>(length));
  --freeCredits_;
  return true;
}

int32_t Session::OnAdapterRead() {
  // The read that completed, then the packets that wait behind it, each into the next
  // free slot; the send thread hears of them all at once.
  uint32_t filled = 0;
  uint32_t length = 0;
  if (!TapdevReadResult(&length))
    NoteAdapterReadFailure();
  else if (TakeAdapterPacket(length))
    ++filled;
  uint8_t* buffers[kAdapterReadBatch];
  uint32_t lengths[kAdapterReadBatch];
  for (uint32_t drained = 0; drained < kAdapterDrainLimit;) {
    // Only this thread takes free slots: it takes all there are, and saves the system
    // call of giving back the rest.
    if (freeCredits_ < kAdapterReadBatch) freeCredits_ += TakeFreeSlots(kPacketRingSlots);
    if (freeCredits_ == 0) break;
    // Slots ahead of producerIndex: those of dropped packets are read into again.
    const uint32_t room = std::min(freeCredits_, kAdapterReadBatch);
    for (uint32_t i = 0; i < room; ++i)
      buffers[i] = PacketRing[(producerIndex.load(std::memory_order_relaxed) + i) % kPacketRingSlots].headroom;
    bool failed = false;
    uint32_t read = TapdevReadMany(std::span<uint8_t* const>(buffers, room), lengths, &failed);
    if (failed) NoteAdapterReadFailure();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < read; ++i) {
      // A dropped packet leaves its slot to the next one: move that one down.
      uint8_t* target = ProducerSlot().headroom;
      if (target != buffers[i]) std::memcpy(target + kSlotHeadroom, buffers[i] + kSlotHeadroom, lengths[i]);
      if (TakeAdapterPacket(lengths[i])) ++kept;
    }
    filled += kept;
    drained += read;
    if (read < room) break;
  }
  PublishFilledSlots(filled);
  if (freeCredits_ == 0) {
    // A full ring holds the reader back until the send thread frees a slot. A stop
    // meanwhile leaves no read pending; the loop sees the stop next.
    if (TakeFreeSlot(stop_) != RING_SLOT_TAKEN) return kGoOn;
    freeCredits_ = 1;
  }
  if (StartAdapterRead() != kGoOn) {
    LogError("Error while reading tap devices");
    return -1;
  }
  return kGoOn;
}

int32_t Session::OnKeepAliveTimer() {
  if (keepAliveMisses.fetch_add(1) >= static_cast<int32_t>(sessionTiming.keepAliveMissLimit)) {
    LogInfo("No keep-alive reply from server.Client disconnected.");
    // The gateway is silent: its own close_notify is not waited for.
    ChannelShutdown(ssl());
    return -1;
  }
  if (!TapdevCheckIpEffective()) return -1;
  LogInfo("Sending keep-alive");
  SendKeepAlive(ssl());
  keepAliveTimer_->SetTimer(sessionTiming.keepAliveRepeatMs, 0);
  return ControlStillUsable();
}

int32_t Session::OnAccessLogs() {
  SendQueuedAccessLogs(shared_->accessLogs, ssl());
  return ControlStillUsable();
}

int32_t Session::ControlStillUsable() const { return ChannelBroken(ssl()) ? -1 : kGoOn; }

void Session::OnUdpData() {
  VpnTunnel* udp = tunnel();
  if (udp == nullptr || udp->ops->type != TUNNEL_TYPE_UDP) return;
  TunnelPacket packets[kUdpReceiveBatch];
  std::span<const uint8_t> writes[kUdpReceiveBatch];
  bool written[kUdpReceiveBatch];
  uint64_t bytes = 0;
  uint64_t messages = 0;
  uint32_t largestIn = 0;
  for (uint32_t round = 0; round < kUdpDrainRounds; ++round) {
    uint32_t failed = 0;
    uint32_t count = UdpTunnelReadMany(udp, packets, &failed);
    // Every datagram may fail alike (a gateway with other keys): each failed one is
    // logged as the interval allows, so a run of them is not one line per datagram.
    static LogRateLimit receiveFailureLog;
    for (uint32_t i = 0; i < failed && receiveFailureLog.Allow(tunnelSettings.packetFailureLogIntervalMs); ++i)
      LogError("Error while receive udp packet");
    uint32_t toAdapter = 0;
    for (uint32_t i = 0; i < count; ++i) {
      std::span<uint8_t> packet(packets[i].data, static_cast<size_t>(packets[i].length));
      // A probe's reply is the search's, not the user's: it never reaches the adapter.
      ProbeReply reply;
      if (search_.Listening() && ReadProbeReply(packet, shared_->probes.session, &reply)) {
        Carry(search_.OnReply(reply, platform::TickCount64()));
        continue;
      }
      // The gateway's own packet: the path carried a datagram that large.
      largestIn = std::max(largestIn, static_cast<uint32_t>(packet.size()));
      UnmapIncomingPacketAddress(packet);
      ClampTcpMssToAdapter(packet, SynWay::kDown);
      writes[toAdapter++] = packet;
    }
    TapdevWriteMany(std::span<const std::span<const uint8_t>>(writes, toAdapter), written);
    for (uint32_t i = 0; i < toAdapter; ++i) {
      if (!written[i] || FromSessionDnsServer(writes[i])) continue;
      bytes += writes[i].size();
      ++messages;
    }
    if (count + failed < kUdpReceiveBatch) break;
  }
  CountUserInbound(bytes, messages);
  if (largestIn != 0) {
    search_.NoteInbound(largestIn);
    PublishSynLimit();
  }
}

void Session::OnPathReport() {
  const PathMtuReports::Noted noted = shared_->pathReports.Take();
  VpnTunnel* udp = tunnel();
  if (udp == nullptr || udp->ops->type != TUNNEL_TYPE_UDP) return;
  const uint64_t now = platform::TickCount64();
  if (noted.link != 0) {
    // A send refused for its size: the first link's own limit, a fact of this host.
    adapterMtu_.LowerToPath(noted.link);
    Carry(search_.OnLinkLimit(adapterMtu_.SizeForPath(noted.link), now));
  }
  // A report that quotes the tunnel's own datagram: a hint for the search to confirm.
  if (noted.path != 0) Carry(search_.OnReport(adapterMtu_.SizeForPath(noted.path), now));
}

void Session::StartPathSearch() {
  ClearSynLimits();
  VpnTunnel* udp = tunnel();
  if (udp == nullptr || udp->ops->type != TUNNEL_TYPE_UDP || adapterMtu_.size() == 0) return;
  uint32_t candidates[kMaxProbeTargets];
  const uint32_t count = ProbeCandidates(candidates, kMaxProbeTargets);
  PmtuSizes sizes;
  sizes.base = adapterMtu_.SizeForPath(kBasePathMtu);
  // Below the base, the TCP tunnel's steps; no IPv6 path is narrower than the base.
  for (uint32_t path : kTcpStepPathBytes)
    if (adapterMtu_.family() == AF_INET && path != 0 && path < kBasePathMtu && sizes.stepCount < kMaxPathSteps)
      sizes.steps[sizes.stepCount++] = adapterMtu_.SizeForPath(path);
  sizes.ceiling = adapterMtu_.SizeForPath(gatewayPath_.linkMtu != 0 ? gatewayPath_.linkMtu : kDefaultPathMtu);
  Carry(search_.Start(std::span<const uint32_t>(candidates, count), sizes, adapterMtu_.size(),
                      platform::TickCount64()));
}

void Session::OnProbeTimer() {
  VpnTunnel* udp = tunnel();
  if (udp == nullptr || !udp->rawUdp) return;
  // The kernel's path MTU of the moment: what it learnt may have expired since.
  const uint32_t pathMtu = ConnectedPathMtu(udp->rawUdp->socket.get(), adapterMtu_.family());
  const uint64_t userPackets = TunnelInfo.txMessages.load(std::memory_order_relaxed) +
                               TunnelInfo.rxMessages.load(std::memory_order_relaxed);
  Carry(search_.OnTimer(platform::TickCount64(), userPackets,
                        pathMtu != 0 ? adapterMtu_.SizeForPath(pathMtu) : adapterMtu_.size()));
}

void Session::Carry(const PmtuActions& actions) {
  bool queued = false;
  for (uint32_t i = 0; i < actions.probeCount; ++i) queued |= shared_->probes.Push(actions.probes[i]);
  if (queued) shared_->probes.ready().Set();
  char target[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &actions.noteTarget, target, sizeof target);
  switch (actions.note) {
    case PmtuNote::kNoTarget:
      LogInfo("No path MTU probe target answers: the path MTU comes from the kernel alone");
      break;
    case PmtuNote::kSilentTarget:
      LogInfo("Path MTU probe target %s fell silent: the tap device keeps its MTU, another is chosen", target);
      break;
    case PmtuNote::kTargetUnfit:
      LogInfo("Path MTU probe target %s answers no probe of the base size: the kernel's path MTU holds", target);
      break;
    case PmtuNote::kTargetRefusesLarge:
      LogInfo("Path MTU probe target %s refuses large echoes while %u-byte packets arrive: tap MTU >= %u", target,
              actions.noteSize, actions.noteFloor);
      break;
    case PmtuNote::kNone:
      break;
  }
  if (actions.chosenTarget != 0) {
    inet_ntop(AF_INET, &actions.chosenTarget, target, sizeof target);
    LogInfo("Path MTU probes go to %s", target);
  }
  if (actions.adapterSize != 0) {
    const MtuCause cause = actions.cause == PmtuCause::kKernel   ? MtuCause::kRaise
                           : actions.cause == PmtuCause::kReport ? MtuCause::kIcmp
                                                                 : MtuCause::kProbe;
    adapterMtu_.SetSize(actions.adapterSize, cause);
  }
  PublishSynLimit();
  const uint64_t due = search_.NextDueMs();
  if (due == 0) {
    probeTimer_->Cancel();
    return;
  }
  const uint64_t now = platform::TickCount64();
  probeTimer_->SetTimer(due > now ? static_cast<uint32_t>(due - now) : 1, 0);
}

void Session::PublishSynLimit() const {
  const uint32_t up = search_.SynLimit(SynWay::kUp);
  if (confirmedPacketSize.load(std::memory_order_relaxed) != up)
    confirmedPacketSize.store(up, std::memory_order_relaxed);
  const uint32_t down = search_.SynLimit(SynWay::kDown);
  if (confirmedBothWaysSize.load(std::memory_order_relaxed) != down)
    confirmedBothWaysSize.store(down, std::memory_order_relaxed);
}

int32_t Session::MainLoop() {
  platform::Waitable* waitList[] = {stop_,
                                    controlEvent_.get(),
                                    adapterReadEvent_.get(),
                                    keepAliveTimer_.get(),
                                    shared_->udpEvent.get(),
                                    addressChange_.get(),
                                    &shared_->accessLogs->ready(),
                                    &shared_->pathReports.noted(),
                                    probeTimer_.get()};
  // The control socket is non-blocking for good and its event stays selected for the
  // whole loop: every read and write waits in a bounded poll of its own.
  for (;;) {
    int woke = platform::WaitForAny(waitList, platform::kInfinite);

    uint32_t interval = sessionHooks.recheckIntervalSeconds ? sessionHooks.recheckIntervalSeconds() : 0;
    int32_t enabled = sessionHooks.periodicCheckEnabled ? sessionHooks.periodicCheckEnabled() : 0;
    uint64_t now = TunnelNowSeconds();
    if (enabled && sessionHooks.sendSecurityDetectLog &&
        static_cast<uint32_t>(now - lastCheckTime_) >= interval) {
      if (sessionHooks.sendSecurityDetectLog(ssl()) == 0) {
        exitMessagePending_ = true;
        return SESSION_ENDED;
      }
      lastCheckTime_ = now;
      if (ControlStillUsable() != kGoOn) return -1;
    }
    if (now >= witnessLookDue_) {
      SettleTcpStepWitnesses(platform::TickCount64());
      witnessLookDue_ = now + kWitnessLookSeconds;
    }

    // The object that woke the loop, then each one behind it in the list that is
    // signalled too, each with its capped turn: a busy object (the adapter under an
    // upload) never holds back those behind it for longer than one turn.
    for (;;) {
      const int32_t r = OnWake(woke);
      if (r != kGoOn) return r;
      woke = platform::NextSignalled(waitList, woke);
      if (woke == platform::kWaitTimeout) break;
    }
  }
}

int32_t Session::OnWake(int woke) {
  switch (woke) {
    case WAKE_STOP:
      LogInfo("SSL shutting down...");
      exitMessagePending_ = true;
      return SESSION_ENDED;
    case WAKE_CONTROL:
      return OnControlMessage();
    case WAKE_ADAPTER_READ:
      return OnAdapterRead();
    case WAKE_KEEPALIVE:
      return OnKeepAliveTimer();
    case WAKE_UDP_DATA:
      OnUdpData();
      return kGoOn;
    case WAKE_ADDRESS_CHANGE:
      addressChange_->Request();
      CheckWirelessNetChange();
      return kGoOn;
    case WAKE_ACCESS_LOGS:
      return OnAccessLogs();
    case WAKE_PATH_REPORT:
      OnPathReport();
      return kGoOn;
    case WAKE_PROBE_TIMER:
      OnProbeTimer();
      return kGoOn;
    default:
      LogError("WaitForMultipleObject failed");
      return -1;
  }
}

bool Session::StopSendThread() {
  if (!sendThread_) return earlierSendThread == nullptr;
  if (sendThread_->Stop(kSendThreadQuickStopMs, sessionTiming.threadStopMs, stop_)) {
    sendThread_.reset();
    return true;
  }
  LogError("enc thread did not stop in time");
  // It keeps its own objects alive; what it shares with the process stays until it
  // has ended (FinishEarlierSendThread).
  earlierSendThread = std::move(sendThread_);
  return false;
}

void Session::Teardown() {
  EndLoginRedirectPage();
  // The send thread writes to the adapter (TCP tunnel): it stops before the adapter goes
  // away.
  const bool sendThreadEnded = StopSendThread();
  // The event goes with the session; the connection may outlive it (shared with a
  // send thread that did not end).
  if (ssl()) SetSslSocketEvent(ssl(), nullptr);

  SetVpnServerRoute(0);
  // Everything the adapter step changed is undone, also when the adapter itself did
  // not stay open: the resource routes, the DNS settings and the full-tunnel routes.
  DeleteIpResourceRoute();
  OsVersionInfo version;
  bool windows10 = GetOsVersion(&version) && version.dwMajorVersion >= 10;
  if (TunnelInfo.dnsCount != 0) {
    if (tapDevice) setTapInformation(0);
    if (windows10) {
      RestoreDnsSettings();
      RestoreDnsClientService();
      if (addressChange_) addressChange_->Cancel();
    }
  }
  if (tapDevice && (OnlyVPN == 1 || fullTunnel == 1)) {
    uint32_t gateway = 0;
    inet_pton(AF_INET, TunnelInfo.routeGateway, &gateway);
    SetIpv4Route(htonl(0x00000000), htonl(0x80000000), gateway, 0);
    SetIpv4Route(htonl(0x80000000), htonl(0x80000000), gateway, 0);
    if (!legacyMode && routeLibrary.Set_tapdev_route)
      routeLibrary.Set_tapdev_route(tapDevice->interfaceIndex, "::", 0, 0);
  }
  fullTunnel = 0;
  adapterMtu_.Close();
  ClearSynLimits();
  // A send thread that is still running may still write to the adapter: it stays open
  // until that thread has ended.
  if (sendThreadEnded) CloseAdapter();

  DeleteDnsIni();
  if (relaysStarted_) StopDnsRelays();
  // The send thread compares inbound packets with these.
  if (sendThreadEnded) ClearDnsServers();

  if (ringCreated_ && sendThreadEnded) DestroyPacketRing();
  ringCreated_ = false;

  if (ssl()) {
    // A connection broken by a write that gave up takes neither: they fail at once.
    if (exitMessagePending_) SendExitMsg(ssl());
    ChannelShutdown(ssl());
  }
  // Freed here, or by the send thread when it ends if it still holds them.
  control_.reset();
  shared_.reset();

  keepAliveTimer_.reset();
  probeTimer_.reset();
  // The adapter may stay open (for a send thread that did not end): its pending read
  // must not keep pointing at the event that goes now.
  TapdevCancelRead();
  adapterReadEvent_.reset();
  addressChange_.reset();
  controlEvent_.reset();

  if (sendThreadEnded) ReleaseResources();

  if (sessionHooks.setDeviceStateAll) sessionHooks.setDeviceStateAll();
  if (sessionHooks.resetSecurityPolicy) sessionHooks.resetSecurityPolicy();
  LogInfo("Sslvpn client clean all and exit normally!");
}

int32_t Session::SetUpAndServe() {
  int32_t result = SetUp();
  if (result == kGoOn) result = MainLoop();
  return StoppedOr(result);
}

int32_t Session::StoppedOr(int32_t result) {
  if (result == SESSION_ENDED || stop_ == nullptr || !stop_->IsSet()) return result;
  // A wait the stop request cut short failed its step: the session ends as a stop
  // ends it, with no failure to retry or to show.
  LogInfo("SSL shutting down...");
  if (ssl() && SSL_is_init_finished(ssl())) exitMessagePending_ = true;
  return SESSION_ENDED;
}

struct GuardedSession {
  Session* session;
  int32_t result;
};

void RunGuardedSession(void* context) {
  auto* guarded = static_cast<GuardedSession*>(context);
  guarded->result = guarded->session->SetUpAndServe();
  guarded->session->Teardown();
}

// The frames abandoned by a crash may hold locks the teardown needs: the process ends
// after this long whatever the teardown does.
constexpr uint32_t kCrashTeardownLimitMs = 20000;

}  // namespace

bool FinishEarlierSendThread(uint32_t waitMs, platform::Waitable* stop) {
  if (!earlierSendThread) return true;
  // A stop request ends the wait at once: the supervisor's end waits for it once more.
  if (!earlierSendThread->Stop(0, waitMs, stop, 0)) return false;
  earlierSendThread.reset();
  LogInfo("The previous session's send thread has ended");
  CloseAdapter();
  ClearDnsServers();
  DestroyPacketRing();
  ReleaseResources();
  return true;
}

void KeepEarlierSendThread(std::unique_ptr<SendThread> thread) { earlierSendThread = std::move(thread); }

int32_t RunVpnSession(platform::Event* stopEvent) {
  Session session(stopEvent);
  GuardedSession guarded{&session, -1};
  int signal = platform::RunWithCrashRecovery(RunGuardedSession, &guarded, WriteCrashDump);
  if (signal == 0) return guarded.result;
  // The dump is written; undo what the session changed on the host, then end the
  // client with the signal as its exit code.
  std::thread([signal] {
    platform::SleepMs(kCrashTeardownLimitMs);
    ::_exit(signal);
  }).detach();
  session.Teardown();
  LogInfo("Client terminated with unhandled exception: %u", static_cast<unsigned>(signal));
  ::_exit(signal);
}
