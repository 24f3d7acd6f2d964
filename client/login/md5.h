#pragma once
// MD5 (RFC 1321): the digest that names a verification-code image. Not used for
// anything that needs a secure hash.
#include <cstddef>
#include <cstdint>

struct MD5Context {
  uint32_t count[2];   // bits taken, low word first
  uint32_t state[4];
  uint8_t buffer[64];  // input not yet transformed
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const uint8_t* input, size_t length);
// Pads, writes the 16-byte digest and clears the context.
void MD5Final(uint8_t digest[16], MD5Context* context);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
