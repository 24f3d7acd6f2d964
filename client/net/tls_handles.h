#pragma once
// Ownership of the OpenSSL objects the connections to the gateway are made of: a TLS
// context and a TLS object, each freed when its owner goes.
#include <openssl/ssl.h>

#include <memory>

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
