/*
 * Runs the TLS control port. RunControlPort gives each accepted socket its own thread, where a
 * Connection completes the handshake and then loops over four steps: framing queued down packets
 * into its output buffer, writing that buffer, reading into its input buffer, and parsing
 * HTTP-like messages from it. It sleeps in poll when no step made progress. A data or keep-alive
 * message makes the connection the data connection: it raises the gateway's data generation and
 * takes the dataOwner mutex, so that only the holder drains tcpDown and fills tcpUp. Other targets
 * are answered from the reply table, and a data connection stops once a newer one raises the
 * generation.
 */
#include "bench/gateway/tls_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstring>
#include <list>
#include <string_view>
#include <thread>

namespace benchgw {
namespace {

constexpr size_t kInBuffer = 256 * 1024;
constexpr size_t kOutBuffer = 256 * 1024;
// A header whose blank line is not found within this many bytes fails the connection.
constexpr size_t kMaxHeader = 4096;
// ContentLength refuses any announced body larger than this, so a body always fits in the input
// buffer behind its header.
constexpr size_t kMaxBody = 128 * 1024;
// Limit for each single wait of the handshake, not for the whole handshake.
constexpr int kHandshakeLimitMs = 10000;
constexpr int kOwnerRetryMs = 10;
constexpr std::string_view kTcpDataTarget = "/sslvpn/SSLVPN_CLIENT_TCP_DATA";
constexpr std::string_view kTcpKeepAliveTarget = "/sslvpn/action/TCPTunnelKeepAlive";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLengthHeader = "content-length:";
// What goes in front of each packet sent on the data connection.
constexpr char kDataHeaderFormat[] = "HTTP/1.1 200 SSLVPN_IP_DATA\r\nContent-Length: %u\r\n\r\n";
// For a packet length of four digits, the formatted data header takes 53 bytes plus the NUL that
// snprintf writes, which is within this bound.
constexpr size_t kMaxDataHeader = 64;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Only text is lowered, so prefix must already be lowercase, as kLengthHeader is.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The body length a request header announces: 0 without a length header, -1 when it
// is no number or too large.
long ContentLength(std::string_view header) {
  // Lines are split at CRLF, and the first content-length line wins. For example, "Content-Length:
  // 12" gives 12, while "Content-Length: 1x" or a trailing space gives -1. Checking the bound
  // after each digit keeps length from overflowing.
  size_t line = 0;
  while (line < header.size()) {
    size_t end = header.find("\r\n", line);
    if (end == std::string_view::npos) end = header.size();
    std::string_view text = header.substr(line, end - line);
    if (StartsWithIgnoringCase(text, kLengthHeader)) {
      std::string_view value = text.substr(kLengthHeader.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (value.empty()) return -1;
      long length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
        if (length > static_cast<long>(kMaxBody)) return -1;
      }
      return length;
    }
    // Past the last line, this steps beyond the size and ends the loop.
    line = end + 2;
  }
  return 0;
}

// The request target: the second word of the request line.
std::string_view Target(std::string_view header) {
  // For "GET /a HTTP/1.1\r\n…", this gives "/a". A request line with a single space, whose next
  // space lies on a later line, gives an empty target.
  size_t first = header.find(' ');
  if (first == std::string_view::npos) return {};
  size_t second = header.find(' ', first + 1);
  size_t lineEnd = header.find("\r\n");
  if (second == std::string_view::npos || second > lineEnd) return {};
  return header.substr(first + 1, second - first - 1);
}

// The input buffer holds the bytes read but not yet parsed in [0, inLength_). The output buffer
// holds the bytes still to be written in [outStart_, outLength_).
class Connection {
 public:
  Connection(Gateway& g, SSL_CTX* context, const ReplyTable& replies, Fd socket)
      : g_(g), context_(context), replies_(replies), socket_(std::move(socket)),
        in_(new uint8_t[kInBuffer]), out_(new uint8_t[kOutBuffer]) {}

  void Run() {
    ssl_.reset(SSL_new(context_));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) return;
    // Partial writes let Flush advance outStart_ by whatever SSL_write took and retry from there.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!Handshake()) return;
    Serve();
    // The mutex is freed before the shutdown, so a newer data connection's try_lock can succeed.
    if (owner_.owns_lock()) owner_.unlock();
    SSL_shutdown(ssl_.get());
  }

 private:
  enum Step { kFailed = -1, kIdle = 0, kProgress = 1 };

  // The socket is non-blocking, so each WANT_READ or WANT_WRITE waits for that direction. A false
  // WaitReady result or a poll with no event ends the handshake.
  bool Handshake() {
    for (;;) {
      // This clears the error queue, so that SSL_get_error judges only this call.
      ERR_clear_error();
      int r = SSL_accept(ssl_.get());
      if (r == 1) return true;
      int error = SSL_get_error(ssl_.get(), r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{socket_.get(), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (!WaitReady(g_.stop.get(), &p, 1, kHandshakeLimitMs) || p.revents == 0) return false;
    }
  }

  bool Owner() const { return owner_.owns_lock(); }

  void Serve() {
    for (;;) {
      if (dataConnection_ && g_.dataGeneration.load() != generation_) return;  // replaced
      int progress = 0;
      // The braced list calls all four steps, left to right, before any result is checked. A
      // kFailed from any of them then ends the connection, and the kProgress bits are ORed into
      // progress.
      for (Step s : {FrameDownPackets(), Flush(), Receive(), HandleMessages()}) {
        if (s == kFailed) return;
        progress |= s;
      }
      if (progress != 0) continue;
      Sleep();
      if (g_.Stopping()) return;
    }
  }

  // Waits for the socket, for packets to send (the data connection) or for room in the
  // queue to the TUN writer (a data connection that found it full).
  void Sleep() {
    // The socket is always polled, even with no events asked, because poll still reports errors
    // and hang-ups on it.
    pollfd fds[3];
    int count = 0;
    short socketEvents = 0;
    // Reading is not asked for while a data message waits for room in tcpUp, since Receive would
    // not read then.
    if (!upBlocked_ && inLength_ < kInBuffer) socketEvents |= POLLIN;
    if (outStart_ < outLength_) socketEvents |= POLLOUT;
    fds[count++] = {socket_.get(), socketEvents, 0};
    bool ready = false;
    // Sleeping is announced before the queues are checked again. A Publish or Release that comes
    // after that check then writes the eventfd, and one before it is seen by the check.
    if (Owner()) {
      g_.tcpSender.Sleeping();
      fds[count++] = {g_.tcpSender.fd(), POLLIN, 0};
      ready |= g_.tcpDown->Ready() > 0 && OutRoom() >= kMaxDataHeader + kMaxPacket;
      if (upBlocked_) {
        g_.tcpReceiver.Sleeping();
        fds[count++] = {g_.tcpReceiver.fd(), POLLIN, 0};
        ready |= g_.tcpUp->Free() > 0;
      }
    }
    if (!ready) WaitReady(g_.stop.get(), fds, count);
    if (Owner()) {
      g_.tcpSender.Awake();
      if (upBlocked_) g_.tcpReceiver.Awake();
    }
    // Cleared after every sleep, so the next round parses the waiting data message again.
    upBlocked_ = false;
  }

  // Only the space behind outLength_ counts. Bytes already written are reclaimed when Flush
  // empties the buffer.
  size_t OutRoom() const { return kOutBuffer - outLength_; }

  // Frames the packets from the TUN reader into the outgoing stream.
  Step FrameDownPackets() {
    // Only the mutex holder consumes tcpDown, which keeps the queue single-consumer.
    if (!Owner()) return kIdle;
    PacketQueue& queue = *g_.tcpDown;
    const uint32_t ready = queue.Ready();
    uint32_t taken = 0;
    uint64_t bytes = 0;
    // Each packet needs room for a full header and a maximum packet, so snprintf and memcpy stay
    // inside the buffer. Slots that do not fit stay queued for a later round.
    while (taken < ready && OutRoom() >= kMaxDataHeader + kMaxPacket) {
      PacketSlot& slot = queue.Take(taken++);
      // Empty slots are still taken and released with the others.
      if (slot.length == 0) continue;
      char* out = reinterpret_cast<char*>(out_.get() + outLength_);
      int header = std::snprintf(out, kMaxDataHeader, kDataHeaderFormat, slot.length);
      std::memcpy(out + header, slot.packet(), slot.length);
      outLength_ += static_cast<size_t>(header) + slot.length;
      bytes += slot.length;
    }
    queue.Release(taken);
    g_.counters.toClientPackets.fetch_add(taken, std::memory_order_relaxed);
    g_.counters.toClientBytes.fetch_add(bytes, std::memory_order_relaxed);
    return taken > 0 ? kProgress : kIdle;
  }

  Step Flush() {
    if (outStart_ == outLength_) return kIdle;
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), out_.get() + outStart_, static_cast<int>(outLength_ - outStart_));
    if (n <= 0) {
      int error = SSL_get_error(ssl_.get(), n);
      // A write that would block returns kIdle, and Sleep then polls for POLLOUT because bytes
      // remain.
      return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? kIdle : kFailed;
    }
    outStart_ += static_cast<size_t>(n);
    // Bytes handed to a write that must be repeated stay where they are; the buffer
    // starts over once all of it is out.
    if (outStart_ == outLength_) outStart_ = outLength_ = 0;
    return kProgress;
  }

  Step Receive() {
    // While blocked, the input buffer already holds a message that could not be delivered.
    if (upBlocked_) return kIdle;
    int got = 0;
    while (inLength_ < kInBuffer) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), in_.get() + inLength_, static_cast<int>(kInBuffer - inLength_));
      if (n > 0) {
        inLength_ += static_cast<size_t>(n);
        got += n;
        continue;
      }
      int error = SSL_get_error(ssl_.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      // A closed connection surfaces here too, since SSL_read returns 0 with an error other than
      // WANT_*.
      return kFailed;  // closed or broken
    }
    return got > 0 ? kProgress : kIdle;
  }

  Step HandleMessages() {
    size_t position = 0;
    uint32_t filled = 0;
    Step step = kIdle;
    while (position < inLength_) {
      std::string_view available(reinterpret_cast<const char*>(in_.get() + position), inLength_ - position);
      // The blank line is searched for only in the first kMaxHeader bytes.
      size_t end = available.substr(0, kMaxHeader).find(kHeaderEnd);
      if (end == std::string_view::npos) {
        // Fewer bytes than the limit with no blank line means the header is still arriving.
        if (available.size() >= kMaxHeader) step = kFailed;
        break;
      }
      std::string_view header = available.substr(0, end + kHeaderEnd.size());
      long length = ContentLength(header);
      if (length < 0) {
        step = kFailed;
        break;
      }
      // For an incomplete body, the loop stops without consuming, and the bytes stay for the next
      // read.
      if (available.size() < header.size() + static_cast<size_t>(length)) break;
      std::string_view body = available.substr(header.size(), static_cast<size_t>(length));
      std::string_view target = Target(header);
      if (target == kTcpDataTarget || target == kTcpKeepAliveTarget) {
        if (!BecomeDataConnection()) {
          step = kFailed;
          break;
        }
        if (target == kTcpDataTarget) {
          // Every free slot is already filled in this batch. The message is left unconsumed and
          // upBlocked_ makes Sleep wait for the TUN writer to free room.
          if (filled == g_.tcpUp->Free()) {
            upBlocked_ = true;
            break;
          }
          // An empty or oversized body is consumed and counted as dropped, without taking a slot.
          if (!body.empty() && body.size() <= kMaxPacket) {
            PacketSlot& slot = g_.tcpUp->Fill(filled++);
            std::memcpy(slot.packet(), body.data(), body.size());
            slot.length = static_cast<uint32_t>(body.size());
          } else {
            g_.counters.dropped.fetch_add(1, std::memory_order_relaxed);
          }
          g_.UsePath(DataPath::kTcp);
        } else {
          g_.counters.keepAlives.fetch_add(1, std::memory_order_relaxed);
        }
      } else {
        auto reply = replies_.find(target);
        if (reply != replies_.end()) {
          // Without consuming, the reply is retried on a later round, once Flush has emptied the
          // buffer.
          if (reply->second.size() > OutRoom()) break;  // after the pending bytes are out
          std::memcpy(out_.get() + outLength_, reply->second.data(), reply->second.size());
          outLength_ += reply->second.size();
        }
      }
      position += header.size() + static_cast<size_t>(length);
      // Any consumed message is progress; a failure has already left the loop.
      if (step == kIdle) step = kProgress;
      if (filled == kBatch) {
        g_.tcpUp->Publish(filled);
        filled = 0;
      }
    }
    if (filled > 0) g_.tcpUp->Publish(filled);
    // A message cut short by the end of the bytes read so far moves to the front, so
    // the rest of it always has room behind it.
    if (position > 0 && position < inLength_)
      std::memmove(in_.get(), in_.get() + position, inLength_ - position);
    // For example, with inLength_ 1000 and position 600, 400 bytes move to the front and inLength_
    // becomes 400.
    inLength_ -= position;
    return step;
  }

  // The first data message makes this the data connection, in place of an earlier one.
  bool BecomeDataConnection() {
    if (dataConnection_) return true;
    dataConnection_ = true;
    // fetch_add returns the old value, so generation_ is the new one. If the old value is 3, this
    // connection holds 4, and a connection holding 3 returns on its next round.
    generation_ = g_.dataGeneration.fetch_add(1) + 1;
    owner_ = std::unique_lock<std::mutex>(g_.dataOwner, std::defer_lock);
    // The earlier owner may be asleep on these wakers, so they are woken to let it see the
    // generation, leave Serve and unlock.
    while (!owner_.try_lock()) {
      // The earlier data connection's thread sees the new generation when it wakes.
      g_.tcpSender.Wake();
      g_.tcpReceiver.Wake();
      // WaitReady with no descriptors serves as a pause. A false result fails the connection.
      if (!WaitReady(g_.stop.get(), nullptr, 0, kOwnerRetryMs)) return false;
    }
    return true;
  }

  Gateway& g_;
  SSL_CTX* context_;
  // Both this and g_ are references, so the gateway and the reply table must outlive the
  // connection thread, which RunControlPort ensures by joining.
  const ReplyTable& replies_;
  Fd socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<uint8_t[]> in_;
  size_t inLength_ = 0;
  std::unique_ptr<uint8_t[]> out_;
  size_t outStart_ = 0;
  size_t outLength_ = 0;
  bool dataConnection_ = false;
  bool upBlocked_ = false;
  uint64_t generation_ = 0;
  std::unique_lock<std::mutex> owner_;
};

}  // namespace

SslCtxPtr MakeServerContext() {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  // Key and certificate are freed on every return. The context's use calls take their own
  // references.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return nullptr;
  // Version value 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The certificate is valid from one day (86400 s) before now until 30 days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench-gateway.test"), -1, -1, 0);
  // Self-issued: the issuer is the subject name.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
    return nullptr;
  return context;
}

void RunControlPort(Gateway& g, SSL_CTX* context, const ReplyTable& replies, int listener) {
  // Threads accumulate until the stop and are joined only then, which keeps the captured
  // references valid.
  std::list<std::thread> connections;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (!WaitReady(g.stop.get(), &p, 1)) break;
    Fd socket(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid()) continue;
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connections.emplace_back([&g, context, &replies, s = std::move(socket)]() mutable {
      pthread_setname_np(pthread_self(), "tls-conn");
      Connection(g, context, replies, std::move(s)).Run();
    });
  }
  for (std::thread& t : connections) t.join();
}

}  // namespace benchgw
