#pragma once
// The URL splitter shared by the HTTP client, the cookie store and the updater's
// "hostname" option: scheme, host, port, path and the extra part (query and fragment).
#include <cstdint>
#include <string>
#include <string_view>

// Scheme numbers as the system has always counted them.
constexpr int32_t kSchemeUnknown = -1;
constexpr int32_t kSchemeFtp = 1;
constexpr int32_t kSchemeGopher = 2;
constexpr int32_t kSchemeHttp = 3;
constexpr int32_t kSchemeHttps = 4;
constexpr int32_t kSchemeFile = 5;

// Longest host, path and extra part, in UTF-16 units; one more is refused.
constexpr size_t kMaxUrlPartUnits = 255;

class CrackedUrl {
 public:
  CrackedUrl() = default;
  virtual ~CrackedUrl() = default;

  // Splits a URL. Percent escapes in the parts are decoded. Non-zero on success;
  // on failure (no scheme, a bad port, a part longer than kMaxUrlPartUnits) 0 and the
  // members stay as they were.
  int Crack(std::string_view url);

  std::string m_strUrl;
  int32_t m_nScheme = kSchemeHttp;
  std::string m_strHost;
  int32_t m_nPort = 0;
  std::string m_strPath;
  std::string m_strExtra;

  // The path and extra part exactly as the URL wrote them (escapes kept): what goes on
  // the wire, so that an escaped "&", "=" or "#" in a query keeps its meaning.
  std::string m_strRawPath;
  std::string m_strRawExtra;
};

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);
