#pragma once
// The updater's command line: options after "-" or "/", each followed by its value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The parser: a table of handlers that a derived class fills. A handler's non-zero
// result stops the parse.
class CCmdLineInfo {
 public:
  virtual ~CCmdLineInfo() = default;
  virtual int ParseArgument(std::string_view name, std::string_view value, bool isOption, bool isLast);
  virtual int ParseOption(std::string_view name, std::string_view value);
  virtual int ParsePlain(std::string_view name);
  virtual int ParseLast(bool isLast);

  // argv as the program received it (argv[0] is the program, skipped). Once a token
  // has begun with "-" or "/", every later token is taken as an option name too; a
  // name takes the next token as its value unless that begins with "-". Returns the
  // last handler result.
  int ParseCommandLine(const std::vector<std::string>& argv);

 protected:
  // While a handler runs: the place in argv of the value it was given, 0 for none.
  size_t m_valuePlace = 0;
};

class CQXCmdLineInfo : public CCmdLineInfo {
 public:
  int ParseOption(std::string_view name, std::string_view value) override;

  std::string server;
  std::string session;
  int32_t port = 0;
  int32_t type = 0;
  int32_t openResourcePage = -1;
  // The places in argv that held a session, to be overwritten once read.
  std::vector<size_t> sessionPlaces;
};

// Leading decimal digits with an optional sign; no digits read as 0 (clamped to the
// 32-bit range).
int32_t StrToInt(std::string_view text);

// A value the updater itself writes as an unsigned 32-bit number (the open type, -1 when
// none was given, goes out as 4294967295): leading digits up to 4294967295 read back
// as that 32-bit value, so it passes every restart unchanged; anything else reads as
// StrToInt does. Option values never begin with '-', so a negative value travels only
// in this form.
int32_t UnsignedTextToInt(std::string_view text);
