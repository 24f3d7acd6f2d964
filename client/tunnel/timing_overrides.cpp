/*
 * Overrides shared timing variables from comma-separated "name=value" pairs, matched against a
 * table that points at each variable it writes and the least value it accepts. A pair is applied
 * only when its name matches and its value is a whole decimal that fits 32 bits and meets that
 * minimum; any other pair with '=' is reported and skipped. A later pair overwrites an earlier one
 * of the same name.
 */
#include "client/tunnel/timing_overrides.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "client/login/driver_download.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/session.h"
#include "client/tunnel/supervisor.h"
#include "client/tunnel/vpn_tunnel.h"

namespace {

// A minimum of 0 lets the value be zero.
struct TimingKnob {
  const char* name;
  uint32_t* value;
  uint32_t minimum;
};

}  // namespace

void ApplyTimingOverrides(std::string_view settings) {
  const TimingKnob knobs[] = {
      {"keepalive_first_ms", &sessionTiming.keepAliveFirstMs, 10},
      {"keepalive_repeat_ms", &sessionTiming.keepAliveRepeatMs, 10},
      {"keepalive_miss_limit", &sessionTiming.keepAliveMissLimit, 1},
      {"udp_sync_wait_ms", &tunnelSettings.udpSyncWaitMs, 10},
      {"retry_delay_divisor", &retryDelayDivisor, 1},
      {"packet_failure_log_interval_ms", &tunnelSettings.packetFailureLogIntervalMs, 0},
      {"control_stall_limit_ms", &controlStallLimitMs, 10},
      {"tcp_stall_ms", &tunnelSettings.tcpStallMs, 10},
      {"tcp_open_stall_ms", &tcpStepTimings.openStallMs, 10},
      {"tcp_stall_look_ms", &tcpStepTimings.lookMs, 10},
      {"tcp_segment_raise_ms", &tcpStepTimings.raiseMs, 0},
      {"tcp_download_quiet_ms", &tunnelSettings.tcpDownloadQuietMs, 10},
      {"tcp_download_reply_ms", &tunnelSettings.tcpDownloadReplyMs, 10},
      {"driver_download_ms", &driverDownloadMs, 10},
  };
  while (!settings.empty()) {
    size_t comma = settings.find(',');
    std::string_view pair = settings.substr(0, comma);
    // Without a comma the last pair is taken and the loop ends; a trailing comma leaves an empty
    // pair.
    settings = comma == std::string_view::npos ? std::string_view{} : settings.substr(comma + 1);
    size_t eq = pair.find('=');
    // Pairs without '=', empty ones included, are dropped without a line on standard error.
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq), text = pair.substr(eq + 1);
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    bool applied = false;
    for (const TimingKnob& knob : knobs) {
      // Sign, spaces or trailing text fail here: "12ms" stops at 'm'. "tcp_stall_ms=5" parses but
      // is under its minimum of 10, so it is reported and the old value stays.
      if (name == knob.name && error == std::errc() && end == text.data() + text.size() &&
          value >= knob.minimum) {
        *knob.value = value;
        applied = true;
      }
    }
    if (!applied) {
      std::string shown(pair);
      std::fprintf(stderr, "corvane: timing setting ignored: %s\n", shown.c_str());
    }
  }
}
