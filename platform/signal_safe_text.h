#pragma once
// Text built in a fixed buffer without any library call, for fatal-signal handlers,
// which may only make async-signal-safe calls (no formatting functions, no locale, no
// allocation). Text that does not fit is cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class SignalSafeText {
 public:
  SignalSafeText& Append(std::string_view text) {
    for (char c : text) Put(c);
    return *this;
  }
  // Decimal, with at least minDigits digits (zeros in front).
  SignalSafeText& AppendDecimal(long long value, int minDigits = 1) {
    if (value < 0) Put('-');
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < minDigits; ++i) Put('0');
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  SignalSafeText& AppendHex(uintptr_t value) {
    Append("0x");
    bool started = false;
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
      const unsigned nibble = (value >> shift) & 0xF;
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      Put("0123456789abcdef"[nibble]);
    }
    return *this;
  }
  // Zero-terminated.
  const char* c_str() {
    buffer_[length_] = '\0';
    return buffer_;
  }
  std::string_view view() const { return {buffer_, length_}; }

 private:
  void Put(char c) {
    if (length_ + 1 < sizeof buffer_) buffer_[length_++] = c;
  }
  char buffer_[512];
  size_t length_ = 0;
};

}  // namespace platform
