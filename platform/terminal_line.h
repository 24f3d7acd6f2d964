#pragma once
// One plain line for the person at the terminal, on standard error: what went wrong, in
// words, beside the log's own lines (which keep the system's texts and numbers).
#include <string>

namespace platform {

// Writes "<program name>: <TerminalText(text)>\n" to standard error in one write, so
// that lines of several threads never mix. Nothing happens when standard error is closed.
void TerminalLine(const std::string& text);

// text as one line that cannot steer the terminal (platform/shown_text.h): a line break
// or tab as \n or \t, any other steering character as \xNN below U+0080 and \uNNNN
// above, a byte of no well-formed character as \xNN; at most 1024 bytes of it, cut
// between characters and escapes, and ended with "..." when cut.
std::string TerminalText(const std::string& text);

// The system's own text of an error number (strerror), never empty.
std::string ErrorText(int error);

}  // namespace platform
