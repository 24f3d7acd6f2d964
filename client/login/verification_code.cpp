/*
 * Fetches the gateway's verification image and records which check value it belongs to. The check
 * value is the MD5 of the current local time. The image is requested over HTTP at a path that
 * names that check. On success the check text goes into the shared VerifyCodeRecord beside the
 * image bytes. The first check value of the process is kept under a mutex, and each later request
 * appends it as "old" until ResetFirstVerifyCheck clears it.
 */
#include "client/login/verification_code.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>

#include "client/core/log.h"
#include "client/login/gateway_request.h"
#include "client/login/md5.h"
#include "common/http/internet_http_client.h"
#include "platform/text.h"

VerifyCodeRecordType VerifyCodeRecord{kVerifyCheckBytes, {}, kVerifyImageBytes, {}};

namespace {

constexpr uint32_t kHttpOk = 200;

// The first check value this process sent; every later fetch names it as "old".
std::mutex firstCheckLock;
std::string firstCheck;

}  // namespace

// Writes each of the 16 digest bytes as two hex digits, high nibble first, so the result is 32
// characters; a byte 0x3A becomes "3a".
std::string VerifyCheckValue(std::string_view seed) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  uint8_t digest[16];
  MD5Final(digest, &context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

std::string VerifySeedText(const struct tm& local, int milliseconds) {
  char seed[64];
  // The fields are joined in decimal with no separators or padding; snprintf cuts the text to 63
  // characters should it be longer.
  std::snprintf(seed, sizeof seed, "%d%d%d%d%d%d%d", local.tm_year, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
  return seed;
}

void ResetFirstVerifyCheck() {
  std::lock_guard<std::mutex> lock(firstCheckLock);
  firstCheck.clear();
}

int VerificationAuthGetCode(std::string_view host, uint16_t port) {
  timespec now{};
  struct tm local{};
  // Both the clock read and the local-time conversion must succeed, or no request is made and -1
  // is returned.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || !::localtime_r(&now.tv_sec, &local)) {
    LogError("VerificationAuthGetCode: Get local time failed!");
    return -1;
  }
  // Nanoseconds become milliseconds by integer division, so 123456789 ns gives 123.
  std::string check = VerifyCheckValue(VerifySeedText(local, static_cast<int>(now.tv_nsec / 1000000)));

  std::string path = "/sslvpn/validate?check=" + check;
  {
    // The test and the set happen under one lock, so only one of two concurrent fetches can become
    // the first.
    std::lock_guard<std::mutex> lock(firstCheckLock);
    if (firstCheck.empty())
      firstCheck = check;
    else
      path += "&old=" + firstCheck;
  }

  InternetHttpClient client;
  // imageSize is in-out: it starts as the caller's capacity, clamped to the array so SendRequest
  // is never offered more room than image has.
  uint32_t imageSize = VerifyCodeRecord.imageSize;
  if (imageSize > kVerifyImageBytes) imageSize = kVerifyImageBytes;
  int result = -1;
  uint32_t status = 0;
  if (!client.SetUrl(GatewayUrl(host, port, path))) {
    LogError("VerificationAuthGetCode: HttpGet failed!");
  } else {
    client.m_strVerb = "GET";
    ApplyLoginRequestLimits(client);
    if (!client.SendRequest(VerifyCodeRecord.image, &imageSize, nullptr, 0, nullptr, 0,
                            &InternetHttpClient::OnDataToBuffer)) {
      LogError("VerificationAuthGetCode: HttpGet failed!");
    } else if (!client.QueryStatusCode(&status)) {
      LogError("VerificationAuthGetCode: Http query info failed!");
    } else if (status != kHttpOk) {
      // -3 separates a gateway that answered with another status from transport or setup failures,
      // which stay -1.
      result = -3;
    } else {
      result = 0;
    }
  }
  // The size left by the request is stored back whatever the outcome.
  VerifyCodeRecord.imageSize = imageSize;
  if (result == 0) {
    // The caller's checkLength is bounded by the array, and checkLength then becomes the count
    // CopyText reports.
    uint32_t capacity = std::min(VerifyCodeRecord.checkLength, kVerifyCheckBytes);
    VerifyCodeRecord.checkLength = static_cast<uint32_t>(
        platform::CopyText(std::span<char>(VerifyCodeRecord.check, capacity), check));
  }
  client.Close();
  return result;
}
