/*
 * Converts between UTF-16 text holding byte values and base64, writing into the caller's fixed
 * span through Writer. Writer drops units once the span is full and, when the span is not empty,
 * always ends it with a zero. Encoding turns each three input units into four characters and pads
 * the tail. Decoding reads only whole groups of four and uses the padding of the last group to
 * decide how many units that group yields.
 */
#include "client/core/base64.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 64 lies outside the 0–63 alphabet values, so padding is told apart; masked with 63 while
// decoding it adds zero bits.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 0xFF;

uint8_t DecodeValue(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<uint8_t>(c - u'A');
  if (c >= u'a' && c <= u'z') return static_cast<uint8_t>(c - u'a' + 26);
  if (c >= u'0' && c <= u'9') return static_cast<uint8_t>(c - u'0' + 52);
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  if (c == u'=') return kPad;
  return kInvalid;
}

// Appends one unit while room for it and the terminating zero remains.
struct Writer {
  std::span<char16_t> out;
  size_t used = 0;
  void Put(char16_t c) {
    // A 5-unit span takes 4 units and keeps the fifth slot for the zero.
    if (used + 1 < out.size()) out[used++] = c;
  }
  void Finish() {
    if (!out.empty()) out[std::min(used, out.size() - 1)] = u'\0';
  }
};

}  // namespace

void Base64Encode(std::span<char16_t> output, std::u16string_view input) {
  Writer w{output};
  // Units above 255 are outside the domain; only their low byte is used, so the
  // alphabet is never indexed past its end.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(input[i] & 0xFF); };
  size_t i = 0;
  // Example: "Man" is 77, 97, 110, giving indices 19, 22, 5, 46, which is "TWFu".
  for (; i + 3 <= input.size(); i += 3) {
    uint8_t a = byte(i), b = byte(i + 1), c = byte(i + 2);
    w.Put(kAlphabet[a >> 2]);
    w.Put(kAlphabet[((a & 3) << 4) | (b >> 4)]);
    w.Put(kAlphabet[((b & 15) << 2) | (c >> 6)]);
    w.Put(kAlphabet[c & 63]);
  }
  size_t left = input.size() - i;
  if (left == 1) {
    uint8_t a = byte(i);
    w.Put(kAlphabet[a >> 2]);
    w.Put(kAlphabet[(a & 3) << 4]);
    w.Put(u'=');
    w.Put(u'=');
  } else if (left == 2) {
    uint8_t a = byte(i), b = byte(i + 1);
    w.Put(kAlphabet[a >> 2]);
    w.Put(kAlphabet[((a & 3) << 4) | (b >> 4)]);
    w.Put(kAlphabet[(b & 15) << 2]);
    w.Put(u'=');
  }
  w.Finish();
}

void Base64Decode(std::span<char16_t> output, std::u16string_view input) {
  size_t groups = input.size() / 4;
  // The decoded area is cleared first, as far as the output reaches.
  std::fill(output.begin(), output.begin() + static_cast<long>(std::min(output.size(), groups * 3 + 1)),
            u'\0');
  Writer w{output};
  for (size_t g = 0; g < groups; ++g) {
    uint8_t v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      v[k] = DecodeValue(input[g * 4 + k]);
      if (v[k] == kPad) ++pads;
    }
    uint8_t p = v[0], q = v[1], r = v[2], s = v[3];
    int units = 3;
    // Padding counts only in the final group; an earlier '=' still yields three units. "TWE=" has
    // one pad, so it gives 2 units, 'M' and 'a'.
    if (g + 1 == groups) units = pads == 2 ? 1 : pads == 1 ? 2 : 3;
    const char16_t out[3] = {
        static_cast<char16_t>(((p & 63) << 2) | ((q >> 4) & 3)),
        static_cast<char16_t>(((q & 15) << 4) | ((r >> 2) & 15)),
        static_cast<char16_t>(((r & 3) << 6) | (s & 63)),
    };
    for (int k = 0; k < units; ++k) w.Put(out[k]);
  }
  w.Finish();
}
