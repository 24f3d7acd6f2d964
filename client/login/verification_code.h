#pragma once
// The verification code the gateway may ask for with the account form: the client
// makes up a check value (the MD5 of the local time, 32 lower-case hex digits), fetches
// the image for it, and later posts the typed code with that check value.
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t kVerifyCheckBytes = 64;
constexpr uint32_t kVerifyImageBytes = 1024;

// The image last fetched and its check value. The caller sets both capacities before
// each fetch (64 and 1024); on success checkLength is 32 and imageSize the image's
// length. check changes only on success, so it always names the image shown.
struct VerifyCodeRecordType {
  uint32_t checkLength;
  char check[kVerifyCheckBytes];
  uint32_t imageSize;
  uint8_t image[kVerifyImageBytes];
};
extern VerifyCodeRecordType VerifyCodeRecord;

// 0 image fetched, -1 failure, -3 the gateway answered with a status other than 200.
int VerificationAuthGetCode(std::string_view host, uint16_t port);

// The check value of a seed text: its MD5 as 32 lower-case hexadecimal digits.
std::string VerifyCheckValue(std::string_view seed);
// The seed of a local time: years since 1900, month 1-12, day, hour, minute, second,
// milliseconds, each in decimal without leading zeros.
std::string VerifySeedText(const struct tm& local, int milliseconds);
// Forgets the first check value of the process (tests start from a new process's state).
void ResetFirstVerifyCheck();
