#pragma once
// Shorter waits for end-to-end tests of the real program. The real values stay the
// defaults; a test names what it shortens as "name=value" pairs separated by commas,
// in the environment variable CORVANE_TIMING:
//   keepalive_first_ms, keepalive_repeat_ms   control keep-alive timer
//   keepalive_miss_limit                       keep-alives unanswered before the end
//   udp_sync_wait_ms                           wait for each UDP sync answer
//   retry_delay_divisor                        the supervisor's delays, divided
//   packet_failure_log_interval_ms             per-packet failures: one line per this long
//   control_stall_limit_ms                     how long a connection to the gateway may stall
//   tcp_stall_ms, tcp_open_stall_ms            TCP data connection: a stall of its full-size
//                                              segments, in use and in the handshake
//   tcp_stall_look_ms                          how often the data connection is looked at
//   tcp_segment_raise_ms                       how long a smaller segment size is kept
//   tcp_download_quiet_ms, tcp_download_reply_ms  a download that stalls alone: quiet time
//                                              before an echo asks, and its reply's wait
//   driver_download_ms                         the whole USB-key driver download
// Unknown names and malformed values are ignored (with a line on standard error:
// this runs before the logs are open).
#include <string_view>

constexpr const char* kTimingVariable = "CORVANE_TIMING";

void ApplyTimingOverrides(std::string_view settings);
