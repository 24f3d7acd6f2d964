/*
 * Turns a reply from the gateway on the control connection into a result code and, for JSON
 * replies, into stored session state. ParseResponseData splits the body off after the blank line
 * and parses it with cJSON. It maps a negative "Result" to a code before it looks at the reply
 * kind. A bare reply name is matched against a fixed table, while TunnelInfo, UserResource and
 * SAInfo bodies each go to their own parser. The TunnelInfo and SAInfo parsers check every field
 * into locals before they write TunnelInfo, the session flags or the caller's TunnelSaInfo.
 * Parse_response_data is the C-string entry point.
 */
#include "client/tunnel/control_replies.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "client/core/json_items.h"
#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "client/tunnel/address_conversion.h"
#include "client/tunnel/control_messages.h"

namespace {

// Size of each text field that CopyText fills: at most 64 characters plus the terminator.
// IsNumericAddress uses the same bound, so an address it accepts is never cut.
constexpr size_t kTextFieldSize = 65;
constexpr int kMaxIpv6Prefix = 128;
// Slots counted by TunnelInfo.dnsCount; a server beyond them is logged and skipped.
constexpr int32_t kMaxDnsServers = 4;

// Gives nullptr for a missing key, a non-string value or a null object, so callers can test a
// single pointer.
const char* ReadString(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Copies at most 64 characters and terminates.
void CopyText(char* field, const char* text) {
  // The bound of 64 keeps field[n] inside the 65 bytes; a 70-character text gives n = 64, and a
  // 10-character one gives n = 10.
  size_t n = ::strnlen(text, kTextFieldSize - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Leading one bits of a dotted mask; -1 when the text is not a dotted address.
int MaskPrefixLength(const char* mask) {
  uint8_t bytes[4];
  if (TextToAddress(AF_INET, mask, bytes) != 1) return -1;
  int bits = 0;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) {
      if ((b >> i & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

// A DNS server text goes into adapter command lines and into comma-separated registry
// lists: only one numeric address of its family (a ':' makes it IPv6) is taken.
bool IsNumericAddress(const char* text) {
  uint8_t bytes[16];
  const int family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
  // The length test allows at most 64 characters, the same as CopyText. inet_pton rejects any
  // trailing text such as a comma or a second address.
  return ::strnlen(text, kTextFieldSize) < kTextFieldSize && ::inet_pton(family, text, bytes) == 1;
}

// Logs and returns the table's result when the reason matches a name exactly (0, -1 or
// kReplyLoginAgain); any other reason returns 0.
int32_t ParseReplyName(std::string_view message) {
  struct NameRule {
    const char* name;
    bool error;
    const char* log;
    int32_t result;
  };
  static constexpr NameRule kNames[] = {
      {"0", true, "The login session has been canceled!", kReplyLoginAgain},
      {"SSLVPN_SEC_POLICY", false, "SSLVPN_SEC_POLICY", 0},
      {"SSLVPN_SEC_POLICY_NAME_ERR", true, "SecurtyDetect request failed.Username is wrong.", -1},
      {"SSLVPN_SEC_POLICY_GET_ERR", true,
       "SecurtyDetect request failed.Get security policy faild.", -1},
      {"SSLVPN_USBKEY_NO_USABLE_CFG", false, "SSLVPN_USBKEY_NO_USABLE_CFG", 0},
      {"SSLVPN_IP_USBKEY_RESPONSE", false, "SSLVPN_IP_USBKEY_RESPONSE", 0},
      {"SSLVPN_USBKEY_RESPONSE_MLC_ERR", true, "RequestUsbkeyInfo: server malloc error.", -1},
  };
  // GetResponseReason reads a C string: look at the status line only.
  char line[kHeaderReadLimit + 1] = {};
  // The buffer is zeroed and one byte larger than what is copied, so the reason reader always
  // finds a terminator even when message has none.
  std::memcpy(line, message.data(), std::min(message.size(), sizeof line - 1));
  char reason[kReasonBufferSize] = {};
  GetResponseReason(line, reason);
  for (const NameRule& rule : kNames) {
    // Names are compared whole, so "SSLVPN_SEC_POLICY" does not match
    // "SSLVPN_SEC_POLICY_NAME_ERR".
    if (std::strcmp(reason, rule.name) != 0) continue;
    if (rule.error)
      LogError("%s", rule.log);
    else
      LogInfo("%s", rule.log);
    return rule.result;
  }
  return 0;
}

// Everything is checked before anything is stored, so a malformed reply changes nothing.
int32_t ParseTunnelInfo(const cJSON* root) {
  const char* virIp = ReadString(root, "VirIP");
  if (virIp == nullptr) {
    LogError("Parse_response_data: TunnelInfo without \"VirIP\"");
    return -1;
  }
  // The address decides how VirMask is read: a number (the prefix) for IPv6, a dotted mask for
  // IPv4.
  const bool ipv6 = std::strchr(virIp, ':') != nullptr;
  const char* virMask = nullptr;
  int prefix = 0;
  if (ipv6) {
    const cJSON* mask = cJSON_GetObjectItem(root, "VirMask");
    // The range 0..128 is checked on the double before valueint is taken, so 64 passes and 129 or
    // -1 fails.
    if (!cJSON_IsNumber(mask) || mask->valuedouble < 0 || mask->valuedouble > kMaxIpv6Prefix) {
      LogError("Parse_response_data: TunnelInfo without a prefix length in \"VirMask\"");
      return -1;
    }
    prefix = mask->valueint;
  } else {
    virMask = ReadString(root, "VirMask");
    // A missing mask and a text that is not an address both end as -1.
    prefix = virMask != nullptr ? MaskPrefixLength(virMask) : -1;
    if (prefix < 0) {
      LogError("Parse_response_data: TunnelInfo without a dotted mask in \"VirMask\"");
      return -1;
    }
  }
  int onlyVpn = 0, tcpTunnel = 0, enableLog = 0, enableForm = 0;
  // All four flags must be read; the first one that fails stops the parse before anything is
  // stored.
  if (!ReadJsonInt(root, "OnlyVPN", &onlyVpn) || !ReadJsonInt(root, "TCPTunnel", &tcpTunnel) ||
      !ReadJsonInt(root, "EnableLog", &enableLog) || !ReadJsonInt(root, "EnableForm", &enableForm)) {
    LogError("Parse_response_data: TunnelInfo without its flags");
    return -1;
  }
  const cJSON* dns = cJSON_GetObjectItem(root, "DNS");
  const char* mainDns = ReadString(dns, "Main");
  const char* spareDns = ReadString(dns, "Spare");
  // dns is looked up before it is checked: when it is not an object, both reads already gave
  // nullptr. Main and Spare must both be strings, though they may be empty.
  if (!cJSON_IsObject(dns) || mainDns == nullptr || spareDns == nullptr) {
    LogError("Parse_response_data: TunnelInfo without \"DNS\"");
    return -1;
  }

  CopyText(TunnelInfo.virtualIp, virIp);
  // The route gateway is set to the virtual address itself.
  CopyText(TunnelInfo.routeGateway, virIp);
  // For IPv6 the earlier virtualMask stays as it was; prefixLength carries the mask.
  if (!ipv6) CopyText(TunnelInfo.virtualMask, virMask);
  TunnelInfo.prefixLength = static_cast<uint16_t>(prefix);
  OnlyVPN = onlyVpn;
  TCPTunnel = tcpTunnel;
  EnableLog = enableLog;
  EnableForm = enableForm;
  for (const char* server : {mainDns, spareDns}) {
    // An empty server text is skipped without a log line.
    if (server[0] == '\0') continue;
    if (!IsNumericAddress(server)) {
      LogError("Parse_response_data: DNS server \"%s\" is no address, skipped", LogSafeText(server, 64).c_str());
      continue;
    }
    // Servers are added after whatever dnsCount already holds, so with 3 slots taken only Main
    // fits and Spare is logged and skipped.
    if (TunnelInfo.dnsCount < 0 || TunnelInfo.dnsCount >= kMaxDnsServers) {
      LogError("Parse_response_data: no room for DNS server %s", server);
      continue;
    }
    char* entry = TunnelInfo.dnsServers[TunnelInfo.dnsCount];
    // Clears the whole 65-byte slot before the copy.
    std::memset(entry, 0, kTextFieldSize);
    CopyText(entry, server);
    ++TunnelInfo.dnsCount;
  }
  return 0;
}

// 0 when the key is missing or is not an array, so that part adds nothing to the count.
int ArraySizeOf(const cJSON* group, const char* key) {
  const cJSON* items = cJSON_GetObjectItem(group, key);
  return cJSON_IsArray(items) ? cJSON_GetArraySize(items) : 0;
}

int32_t ParseUserResource(const cJSON* root) {
  // Cleared before any check, so even a rejected reply resets it.
  TunnelInfo.overlapFound = 0;
  const cJSON* groups = cJSON_GetObjectItem(root, "ResourceGroups");
  if (!cJSON_IsArray(groups)) {
    LogError("Parse_response_data: UserResource without \"ResourceGroups\"");
    return -1;
  }
  // An empty group list succeeds without allocating tables.
  if (cJSON_GetArraySize(groups) == 0) return 0;
  // Summed in 64 bits so that many large arrays cannot wrap before the INT32_MAX check.
  int64_t count = 0;
  const cJSON* group = nullptr;
  cJSON_ArrayForEach(group, groups) {
    count += ArraySizeOf(group, "IP");
    count += ArraySizeOf(group, "ShortCut");
  }
  // The tables are sized for every IP and ShortCut entry of all groups before any of them is
  // processed.
  if (count > INT32_MAX || AllocateResourceTables(static_cast<int32_t>(count)) == 0) {
    LogError("ProcessResource: Cannot allocate memory");
    return -1;
  }
  cJSON_ArrayForEach(group, groups) {
    if (!cJSON_IsObject(group)) continue;
    ProcessIpResource(group);
    ProcessShortCutResource(group);
  }
  return 0;
}

// Key pointers point into the cJSON tree, so the values must be stored before that document is
// freed.
struct SaHalfValues {
  uint32_t spi;
  const char* authKey;
  const char* encKey;
};

bool ReadSaHalf(const cJSON* root, const char* name, SaHalfValues* out) {
  const cJSON* half = cJSON_GetObjectItem(root, name);
  if (!cJSON_IsObject(half)) return false;
  const cJSON* spi = cJSON_GetObjectItem(half, "SPI");
  // The negated test also rejects NaN. A fraction is truncated by the cast, so 4096.7 gives SPI
  // 4096.
  if (!cJSON_IsNumber(spi) || !(spi->valuedouble >= 0) || spi->valuedouble > UINT32_MAX)
    return false;
  out->spi = static_cast<uint32_t>(spi->valuedouble);
  out->authKey = ReadString(half, "AuthKey");
  out->encKey = ReadString(half, "EncKey");
  // Shorter keys would leave the association half keyed by whatever follows them.
  return out->authKey != nullptr && out->encKey != nullptr &&
         std::strlen(out->authKey) >= kAuthKeySize && std::strlen(out->encKey) >= kEncKeySize;
}

// The SPI is stored in network byte order (0x01020304 as bytes 01 02 03 04). Only the fixed key
// sizes are copied from the texts, with no terminator.
void StoreSaHalf(const SaHalfValues& v, uint8_t* spi, uint8_t* authKey, uint8_t* encKey) {
  uint32_t network = htonl(v.spi);
  std::memcpy(spi, &network, kSpiSize);
  std::memcpy(authKey, v.authKey, kAuthKeySize);
  std::memcpy(encKey, v.encKey, kEncKeySize);
}

int32_t ParseSaInfo(const cJSON* root, TunnelSaInfo* sa) {
  SaHalfValues out{}, in{};
  // Both halves are read before either is stored, so a reply missing "IN" leaves sa unchanged.
  if (sa == nullptr || !ReadSaHalf(root, "OUT", &out) || !ReadSaHalf(root, "IN", &in)) {
    LogError("Parse_response_data: SAInfo without a complete \"OUT\" and \"IN\"");
    return -1;
  }
  StoreSaHalf(out, sa->outSpi, sa->outAuthKey, sa->outEncKey);
  StoreSaHalf(in, sa->inSpi, sa->inAuthKey, sa->inEncKey);
  return 0;
}

}  // namespace

int32_t ParseResponseData(std::string_view message, int32_t kind, int32_t hasJson,
                          TunnelSaInfo* saInfo) {
  // Stays empty when hasJson is 0; the JSON kinds then return -1.
  JsonDocument document;
  if (hasJson != 0) {
    size_t headerEnd = message.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
      LogError("Parse_response_data: Error cJson str.");
      return -1;
    }
    // The body starts right after the four bytes of the blank line.
    std::string_view body = message.substr(headerEnd + 4);
    document.reset(cJSON_ParseWithLength(body.data(), body.size()));
    if (!document) {
      LogError("Parse_response_data: cJSON_Parse error.");
      return -1;
    }
    const cJSON* result = cJSON_GetObjectItem(document.get(), "Result");
    // Without "Result" the reply goes straight on to its kind.
    if (result != nullptr) {
      if (!cJSON_IsNumber(result)) {
        LogError("Parse_response_data: \"Result\" is not a number");
        return -1;
      }
      // Truncated first, so -1.5 counts as -1 (login again) and -2.9 as -2 (pool used up).
      double value = std::trunc(result->valuedouble);
      if (value == -1) {
        LogError("Parse_response_data: cJson result < 0.error: SSLVPN_ERROR_LOGIN_AGAIN");
        return kReplyLoginAgain;
      }
      if (value == -2) {
        LogError("Parse_response_data: cJson result < 0.error: SSLVPN_ERROR_IPPOOL_USEDUP");
        return kReplyPoolUsedUp;
      }
      // Any other negative value is returned as is, e.g. -3 gives -3, and values below INT32_MIN
      // give INT32_MIN; zero and positive values go on to the kind.
      if (value < 0) return value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    }
  }
  switch (kind) {
    case REPLY_NAME:
      // Reads the status line of the whole message, whether or not a body was parsed.
      return ParseReplyName(message);
    case REPLY_TUNNEL_INFO:
      return document ? ParseTunnelInfo(document.get()) : -1;
    case REPLY_USER_RESOURCE:
      return document ? ParseUserResource(document.get()) : -1;
    case REPLY_SA_INFO:
      return document ? ParseSaInfo(document.get(), saInfo) : -1;
    // An unknown kind is accepted as done.
    default:
      return 0;
  }
}

int32_t Parse_response_data(const char* message, int32_t kind, int32_t hasJson,
                            TunnelSaInfo* saInfo) {
  if (message == nullptr) return -1;
  // The C string is measured up to its zero byte to build the view.
  return ParseResponseData(message, kind, hasJson, saInfo);
}
