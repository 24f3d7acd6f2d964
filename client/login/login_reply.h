#pragma once
// Reading the gateway's answer to a login step from its reply headers: the refusal
// code ("x-errcode"), the new session id (cookie "Quorix_SSLID") and the word of the
// "Location" that names the next step. Pure functions over the header text.
#include <cstdint>
#include <span>
#include <string_view>

constexpr char kSessionCookieName[] = "Quorix_SSLID";
constexpr size_t kSessionIdLength = 32;

enum class ErrorCodeHeader {
  kAbsent,     // no "x-errcode" header
  kCode,       // a code was read
  kMalformed,  // the header's value does not end its line
};

// Looks for an "x-errcode" header line in raw reply headers (status line, header lines,
// each ended by CRLF or a bare LF). The value may follow the colon after any blanks; its first four characters
// are read as a signed decimal number (no digits read as 0), as the gateway's codes
// have always been read.
ErrorCodeHeader ParseErrorCode(std::string_view rawHeaders, int32_t* code);

// A session id is exactly 32 ASCII letters and digits: it travels in cookies, URLs and
// command lines, so nothing else is taken from the network as one.
bool IsSessionId(std::string_view text);

enum class SessionCookie {
  kAbsent,   // no reply header sets the session cookie
  kValid,    // *id holds the 32-character id
  kInvalid,  // the cookie is set, but never to a session id ("deleted", ...)
};

// The first session id among the "Set-Cookie" headers that set the session cookie: a
// gateway may expire the old cookie ("deleted") before it sets the new one.
SessionCookie ParseSessionCookie(std::string_view rawHeaders, std::string_view* id);

// One "Location" word a step knows and the step it names.
struct LocationWord {
  const char* word;
  int32_t nextStep;
  const char* logText;  // INFOR line when this word decides
};

// The first word of the list (in list order) that the location contains, or null.
const LocationWord* FindLocationWord(std::string_view location, std::span<const LocationWord> words);
