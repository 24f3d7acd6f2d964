/*
 * Splits an argument vector into names and values and hands each pair to virtual handlers, whose
 * base versions here return 0. CQXCmdLineInfo stores the options it recognises in its fields. The
 * two number readers clamp digits, or reinterpret them, as 32-bit values.
 */
#include "updater/cmd_line_info.h"

#include <limits>

#include "common/http/cracked_url.h"

// Plain tokens go to ParsePlain, then to ParseLast only when ParsePlain returns 0.
int CCmdLineInfo::ParseArgument(std::string_view name, std::string_view value, bool isOption, bool isLast) {
  if (isOption) return ParseOption(name, value);
  const int r = ParsePlain(name);
  return r != 0 ? r : ParseLast(isLast);
}

int CCmdLineInfo::ParseOption(std::string_view, std::string_view) { return 0; }
int CCmdLineInfo::ParsePlain(std::string_view) { return 0; }
int CCmdLineInfo::ParseLast(bool) { return 0; }

int CCmdLineInfo::ParseCommandLine(const std::vector<std::string>& argv) {
  int result = 0;
  bool isOption = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view name = argv[i];
    if (!name.empty() && (name[0] == '-' || name[0] == '/')) {
      isOption = true;
      name.remove_prefix(1);
    }
    const bool isLast = i + 1 == argv.size();
    std::string_view value;
    m_valuePlace = 0;
    // Only a leading '-' keeps the next token from being taken as a value; a '/' token is still
    // consumed. With {"prog", "-port", "80"}, name is "port", value "80" and m_valuePlace 2.
    if (!isLast && !(argv[i + 1].size() > 0 && argv[i + 1][0] == '-')) {
      value = argv[++i];
      m_valuePlace = i;
    }
    result = ParseArgument(name, value, isOption, isLast);
    m_valuePlace = 0;
    if (result != 0) break;
  }
  return result;
}

int CQXCmdLineInfo::ParseOption(std::string_view name, std::string_view value) {
  if (name == "server") {
    server = value;
  } else if (name == "port") {
    port = StrToInt(value);
  } else if (name == "session") {
    session = value;
    if (m_valuePlace != 0) sessionPlaces.push_back(m_valuePlace);
  } else if (name == "type") {
    type = StrToInt(value);
  } else if (name == "openResourcePage") {
    openResourcePage = UnsignedTextToInt(value);
  } else if (name == "hostname") {
    CrackedUrl url;
    if (url.Crack(value)) {
      server = url.m_strHost;
      port = url.m_nPort;
    }
  }
  return 0;
}

int32_t StrToInt(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at 2147483648 lets "-2147483648" negate to the 32-bit minimum; the check below turns
    // a positive cap into 2147483647.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) value = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t UnsignedTextToInt(std::string_view text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Past 4294967295 the text is read by StrToInt instead; "4294967295" itself becomes -1 through
    // the unsigned-to-signed cast.
    if (value > std::numeric_limits<uint32_t>::max()) return StrToInt(text);
  }
  return i == 0 ? StrToInt(text) : static_cast<int32_t>(static_cast<uint32_t>(value));
}
