#pragma once
// Text that another party wrote (the gateway, a local user's files or entries) shown in
// a line of ours: a log line, the terminal. Such text must stay inside its line and
// read as what it is: nothing of it may end the line, pass for a line of its own, move
// the terminal's cursor, start one of its escape sequences, or turn the order in which
// the rest of the line is shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Characters that steer how a line is shown rather than stand in it: the C0 controls,
// DEL and the C1 controls; the bidirectional marks, embeddings, overrides and isolates
// (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); the line and paragraph
// separators (U+2028, U+2029); and U+FEFF.
bool IsSteeringCharacter(uint32_t code);

// The character that starts at text[at] (at < text.size()). Bytes of no well-formed
// character (a lone or cut sequence, a longer form than the shortest, a UTF-16
// surrogate) are taken one at a time: each is a character of its own that is not
// well formed.
struct TextCharacter {
  size_t end = 0;    // where the next character starts
  uint32_t code = 0;  // the character; the byte when it is not well formed
  bool wellFormed = false;
  // Whether it may stand in the line as it is: well formed and steering nothing.
  bool Inert() const { return wellFormed && !IsSteeringCharacter(code); }
};
TextCharacter ReadTextCharacter(std::string_view text, size_t at);

// How a line shows one character of such a text: it appends to out what stands for c,
// whose bytes (as ReadTextCharacter took them) are bytes.
using AppendShownCharacter = void (*)(std::string& out, const TextCharacter& c, std::string_view bytes);

// text as part of one line, each character as append shows it, cut to at most maxBytes
// between what two characters became, never within one, with "..." after what was cut:
// "..." within maxBytes when markWithinBound (none when maxBytes is smaller than it),
// else after them.
std::string ShownText(std::string_view text, size_t maxBytes, bool markWithinBound, AppendShownCharacter append);

// text as part of one log line: a steering character or a byte of no well-formed
// character is written escaped (\r, \n, \t, else \xHH for each of its bytes), a
// backslash as \\, and the text is cut to at most maxBytes, never within a character or
// its escape, with "..." after what was cut.
std::string LogSafeText(std::string_view text, size_t maxBytes);

}  // namespace platform
