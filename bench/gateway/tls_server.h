#pragma once
// The control port: TLS connections that carry the client's HTTP-like requests. A
// connection whose first message is a TCP data message (or the data tunnel's
// keep-alive) becomes the TCP data tunnel: its packets go to the TUN writer, and the
// packets of the TUN reader come back on it as "SSLVPN_IP_DATA" messages.
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <string>

#include "bench/gateway/gateway.h"

namespace benchgw {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS 1.2 server context with a self-signed certificate made now.
SslCtxPtr MakeServerContext();

using ReplyTable = std::map<std::string, std::string, std::less<>>;

// Accepts connections on listener until the gateway stops, one thread per connection;
// returns when every connection thread has ended.
void RunControlPort(Gateway& g, SSL_CTX* context, const ReplyTable& replies, int listener);

}  // namespace benchgw
