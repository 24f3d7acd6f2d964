#pragma once
// One plain line for the person at the terminal, on standard error: what went wrong, in
// words, beside the log's own lines (which keep the system's texts and numbers).
#include <string>

namespace platform {

// Writes "<program name>: <text>\n" to standard error in one write, so that lines of
// several threads never mix. Nothing happens when standard error is closed.
void TerminalLine(const std::string& text);

// The system's own text of an error number (strerror), never empty.
std::string ErrorText(int error);

}  // namespace platform
