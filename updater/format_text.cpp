/*
 * Formats in two passes over the same arguments: vsnprintf on a va_copy measures the text, then a
 * second call writes it into a string of exactly that length.
 */
#include "updater/format_text.h"

#include <cstdarg>
#include <cstdio>

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // size() + 1 lets vsnprintf put its closing NUL into the slot the string keeps past its
  // characters. A negative measurement leaves the string empty.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}
