#pragma once
// The MSS option of TCP connections opened through the adapter. Each end of a TCP
// connection announces in its SYN the largest segment it takes, from the MTU of its own
// link; the other end then sends segments that size. A stack whose link is wider than
// the tunnel (the gateway's side, a container or VM the host forwards) announces
// segments that do not fit through the adapter. So every SYN and SYN-ACK that crosses
// the adapter, either way, has its MSS lowered to what the adapter's current MTU
// carries: a connection opened after the MTU changed fits it both ways.
//
// This runs on every packet: a packet that is no SYN leaves after a few byte reads.
// It allocates nothing and logs nothing; every byte it reads is within the packet.
#include <atomic>
#include <cstdint>
#include <span>

// The way a SYN crosses the adapter. Its MSS sizes the segments that come back the
// other way, so each way is held to what the path has shown it carries the other way.
enum class SynWay {
  kUp,    // read from the adapter, toward the gateway: sizes what comes down
  kDown,  // from the tunnel, on its way to the adapter: sizes what goes up
};

// While the session's path MTU search has not sized the path yet, the largest packet it
// has shown it carries, 0 when the adapter's own MTU is all that limits a SYN: a
// connection keeps the MSS of its SYN for life, and one opened before the size is known
// must not be left with segments the path drops. confirmedPacketSize is what crossed
// toward this host (a SYN going up), confirmedBothWaysSize what crossed both ways (a SYN
// coming down). Set by the session, read for each SYN.
extern std::atomic<uint32_t> confirmedPacketSize;
extern std::atomic<uint32_t> confirmedBothWaysSize;

// The MSS an MTU leaves room for: the MTU less the IP and TCP headers without options
// (40 bytes for IPv4, 60 for IPv6); 0 when it leaves none.
uint32_t TcpMssForMtu(uint32_t mtu, bool ipv6);

// Lowers the MSS option of a TCP SYN (SYN-ACK included) in packet, IPv4 or IPv6, to
// mtu less the IP and TCP headers without options (40 bytes for IPv4, 60 for IPv6),
// never raising it, and updates the TCP checksum by the change alone (RFC 1624). Only
// the bytes of packet are read, and a packet whose fields do not hold together
// (lengths, header length, data offset, option lengths) is left as it is, as is a
// fragment that does not hold the whole TCP header. IPv6 hop-by-hop, routing,
// destination options and fragment headers are walked; behind any other header the
// packet is left as it is. Returns 1 when the option was lowered, 0 otherwise.
int ClampTcpMss(std::span<uint8_t> packet, uint32_t mtu);

// ClampTcpMss to the adapter's current MTU (tapdevMtu), or to the largest packet the
// tunnel carries (tunnelPacketLimit) or the path has shown it carries the other way
// (confirmedPacketSize for a SYN going up, confirmedBothWaysSize for one coming down)
// where that is less.
int ClampTcpMssToAdapter(std::span<uint8_t> packet, SynWay way);
