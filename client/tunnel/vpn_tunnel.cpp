/*
 * Creates and frees the session's data tunnel and drives it through its kind's operation table:
 * every open, close and reconnect goes through `ops`, and the deleter closes before it frees. The
 * data socket is published and taken out under `dataSocketLock`, so `CutDataConnection` on another
 * thread only shuts down a descriptor that is still published. `OpenSessionDataTunnel` tries the
 * kinds named by the mode bits, lowest first, and stops on the first open that returns 0.
 */
#include "client/tunnel/vpn_tunnel.h"

#include <sys/socket.h>

#include <new>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/raw_udp_socket.h"
#include "platform/thread.h"

TunnelSettingsRecord tunnelSettings;

namespace {

// Each thread keeps its own error, so a kind's failure on one thread is never read as another
// thread's.
thread_local int lastSocketError = 0;

// Null when memory runs out; `data` points into the buffer's own storage, so the buffer carries no
// separate allocation.
std::unique_ptr<TunnelBuffer> NewTunnelBuffer() {
  std::unique_ptr<TunnelBuffer> buffer(new (std::nothrow) TunnelBuffer);
  if (buffer) {
    buffer->data = buffer->storage;
    buffer->length = 0;
    buffer->capacity = kTunnelBufferCapacity;
  }
  return buffer;
}

bool AbortSet(platform::Waitable* abort) { return platform::SleepUnlessSignalled(0, abort); }

}  // namespace

int TunnelLastSocketError() { return lastSocketError; }
void SetTunnelLastSocketError(int error) { lastSocketError = error; }

// The due time is negative and relative, so the sign is dropped first: -10000 ms × 10000 units
// gives 10000 ms.
uint32_t KeepAliveDueMs(const VpnTunnel& tunnel) {
  int64_t units = tunnel.keepAliveDue < 0 ? -tunnel.keepAliveDue : tunnel.keepAliveDue;
  return static_cast<uint32_t>(units / kDueTimeUnitsPerMs);
}

void VpnTunnelFree::operator()(VpnTunnel* tunnel) const {
  if (tunnel == nullptr) return;
  // Clearing `ops` after the close means a later close through this object cannot happen twice.
  if (tunnel->ops != nullptr) {
    tunnel->ops->close(tunnel);
    tunnel->ops = nullptr;
  }
  delete tunnel;
}

VpnTunnelPtr TUNNEL_create(const TunnelOps* ops) {
  if (ops == nullptr) return nullptr;
  VpnTunnelPtr tunnel(new (std::nothrow) VpnTunnel);
  if (!tunnel) return nullptr;
  tunnel->rx = NewTunnelBuffer();
  tunnel->tx = NewTunnelBuffer();
  // Without both buffers the object goes back without a table: nothing to close.
  if (!tunnel->rx || !tunnel->tx) return nullptr;
  tunnel->ops = ops;
  return tunnel;
}

void TUNNEL_destroy(VpnTunnelPtr tunnel) { tunnel.reset(); }

void SetTunnelAbort(VpnTunnel* tunnel, platform::Waitable* abort) {
  if (tunnel == nullptr) return;
  tunnel->abort = abort;
  // The data connection's own waits took the tunnel's abort when it was opened.
  if (ControlChannel* channel = ChannelOf(tunnel->dataSsl.get())) channel->abort = abort;
}

void CutDataConnection(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return;
  std::lock_guard<std::mutex> guard(tunnel->dataSocketLock);
  tunnel->dataCut = true;
  // The shutdown runs under the lock, so it always meets the socket still published and never a
  // number the system reused after a close.
  if (tunnel->dataSocket.valid()) ::shutdown(tunnel->dataSocket.get(), SHUT_RDWR);
}

bool PublishDataSocket(VpnTunnel* tunnel, platform::UniqueFd socket) {
  std::lock_guard<std::mutex> guard(tunnel->dataSocketLock);
  // On a cut the socket argument is dropped on return, which closes it.
  if (tunnel->dataCut) return false;
  tunnel->dataSocket = std::move(socket);
  return true;
}

void CloseDataSocket(VpnTunnel* tunnel) {
  // `closing` outlives the locked block, so the descriptor is closed only after the lock is
  // released.
  platform::UniqueFd closing;
  {
    std::lock_guard<std::mutex> guard(tunnel->dataSocketLock);
    closing = std::move(tunnel->dataSocket);
  }
}

int32_t TUNNEL_open(VpnTunnel* tunnel) {
  if (tunnel == nullptr || tunnel->ops == nullptr) return -1;
  tunnel->tunErr = 0;
  return tunnel->ops->open(tunnel);
}

int32_t TUNNEL_should_retry(VpnTunnel* tunnel) {
  int error = TunnelLastSocketError();
  // Would-block is checked before `tunErr`, so it never leads to a reconnect, whatever the SSL
  // error.
  if (error == kWsaEwouldblock) return 0;
  int tunErr = tunnel != nullptr ? tunnel->tunErr : 0;
  if (tunErr == SSL_ERROR_SYSCALL || tunErr == SSL_ERROR_SSL || error == kWsaEinval ||
      error == kWsaEnetreset || error == kWsaEconnaborted || error == kWsaEconnreset) {
    LogError("TUNNEL_should_retry, errnum=%d, tun_err=%d", error, tunErr);
    return 1;
  }
  return 0;
}

int32_t TUNNEL_reconnect(VpnTunnel* tunnel, platform::Waitable* abort) {
  if (tunnel == nullptr || tunnel->ops == nullptr) return -1;
  int32_t result = -1;
  int attempt = 0;
  // The attempt number indexes `reconnectDelaysMs`, so the first attempt waits 0 ms and the
  // seventh waits 5000 ms.
  for (; attempt < kReconnectAttempts; ++attempt) {
    // The session is ending: a reconnect would only delay its teardown.
    if (platform::SleepUnlessSignalled(tunnelSettings.reconnectDelaysMs[attempt], abort)) break;
    tunnel->ops->close(tunnel);
    tunnel->tunErr = 0;
    result = tunnel->ops->open(tunnel);
    if (result == 0) {
      LogInfo("Vpn tunnel reconnect success after retry %d times", attempt + 1);
      return 0;
    }
  }
  // After an abort, `attempt` counts only the opens made before it.
  LogInfo("Vpn tunnel reconnect failed after retry %d times, ret=%d", attempt, result);
  return result;
}

namespace {

// The kinds of one tunnel mode, lowest bit first.
constexpr uint8_t kModeBitUdp = 1;
constexpr uint8_t kModeBitTcp = 2;

void ResetKindEvent(const TunnelSessionObjects& objects, int32_t type) {
  if (type == TUNNEL_TYPE_UDP && objects.udpEvent != nullptr) objects.udpEvent->Reset();
  // The TCP event follows its connection, which the destroy frees and so detaches.
}

}  // namespace

int32_t OpenSessionDataTunnel(const TunnelSessionObjects& objects, VpnTunnelPtr* opened,
                              const TunnelOps& udp, const TunnelOps& tcp) {
  if (ClientSettings.tunMode == 0 || ClientSettings.tunMode > kTunModeAuto)
    ClientSettings.tunMode = kTunModeAuto;
  uint8_t mode = ClientSettings.tunMode;
  int32_t result = -1;
  while (mode != 0) {
    // `mode & -mode` keeps the lowest set bit: mode 3 gives 1 (UDP) first, then 2 (TCP) once bit 1
    // is cleared.
    uint8_t bit = mode & static_cast<uint8_t>(-mode);
    const TunnelOps* ops = nullptr;
    platform::Waitable* event = nullptr;
    if (bit == kModeBitUdp) {
      ops = &udp;
      event = objects.udpEvent;
    } else if (bit == kModeBitTcp) {
      // With TCP refused, a TCP-only mode falls back to UDP and is rewritten to auto; in auto
      // mode, UDP has already failed, so the loop ends.
      if (TCPTunnel == 0) {
        if (ClientSettings.tunMode == kTunModeTcp) {
          ClientSettings.tunMode = kTunModeAuto;
          mode = kModeBitUdp;
          continue;
        }
        break;
      }
      ops = &tcp;
      event = objects.tcpEvent;
    } else {
      LogError("Vpn data tunnel type error.");
      break;
    }
    VpnTunnelPtr tunnel = TUNNEL_create(ops);
    if (tunnel) {
      tunnel->event = event;
      tunnel->timer = objects.timer;
      tunnel->controlSsl = objects.controlSsl;
      tunnel->abort = objects.openAbort;
    }
    // A failed create leaves `tunnel` null, and `TUNNEL_open` then returns -1.
    result = TUNNEL_open(tunnel.get());
    if (result == 0) {
      LogInfo("Vpn data tunnel create success by %s.", ops->name);
      // The waits switch from the stop request to the send thread's exit event before the tunnel
      // leaves this function.
      SetTunnelAbort(tunnel.get(), objects.abort);
      *opened = std::move(tunnel);
      return 0;
    }
    LogInfo("Vpn data tunnel create failed by %s.", ops->name);
    ResetKindEvent(objects, ops->type);
    TUNNEL_destroy(std::move(tunnel));
    // A stop request: the next kind would only hold the session's end up.
    if (AbortSet(objects.openAbort)) break;
    mode = static_cast<uint8_t>(mode & ~bit);
  }
  // Any failure ends in -2; the last open result is not returned.
  return -2;
}
