#pragma once
// printf-style formatting into a string as long as the text needs: the command lines
// the updater builds hold texts from its own command line, of any length.
#include <string>

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
