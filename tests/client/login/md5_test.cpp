/*
 * Checks the MD5 routines against known digests and against OpenSSL's EVP MD5, each input also fed
 * in pieces to test the buffering across updates.
 */
#include "client/login/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

// Two lower-case hex digits per byte, high nibble first: 0x3f gives "3f".
std::string Hex(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

// With piece left at npos the text goes in one update; piece 7 splits 10 bytes into updates of 7
// and 3. An empty text makes no update call at all.
std::string Md5(const std::string& text, size_t piece = std::string::npos) {
  MD5Context c;
  MD5Init(&c);
  for (size_t at = 0; at < text.size(); at += piece)
    MD5Update(&c, reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(piece, text.size() - at));
  uint8_t digest[16];
  MD5Final(digest, &c);
  return Hex(digest, 16);
}

TEST(Md5, GivesTheDigestsOfTheStandardTestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Md5(c.text), c.digest);
    EXPECT_EQ(Md5(c.text, 7), c.digest) << "fed in pieces";
  }
}

// Lengths 0 to 199 cross the 56-byte padding boundary and the 64-byte block edge several times,
// and pieces of 13 never line up with a block; the bytes change with n so each length hashes
// different content.
TEST(Md5, AgreesWithAnIndependentImplementationAtEveryPaddingLength) {
  for (size_t n = 0; n < 200; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(i * 37 + n));
    uint8_t reference[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), reference, &length, EVP_md5(), nullptr), 1);
    ASSERT_EQ(Md5(text, 13), Hex(reference, length)) << n;
  }
}

}  // namespace
