#pragma once
// Text conversions between the UTF-8 used inside the program and the UTF-16 the
// program puts on disk or on the wire, plus bounded copies into fixed fields.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view s);
// Decodes the UTF-8 sequence that starts at s[*at] and moves *at past it. A malformed
// or cut sequence gives U+FFFD; nothing is ever read past the end of s.
uint32_t NextCodePoint(std::string_view s, size_t* at);
std::string Utf16ToUtf8(std::u16string_view s);

// UTF-16 units of a UTF-8 text, as many as Utf8ToUtf16 gives (the program's text limits
// are counted in them).
size_t Utf16Length(std::string_view utf8);
// The longest start of utf8 that takes at most maxUnits UTF-16 units; a character is
// never split.
std::string_view CutToUtf16Units(std::string_view utf8, size_t maxUnits);

// Copies src into dst (capacity dst.size() bytes, zero included), cutting to fit.
// A cut never splits a UTF-8 sequence. Returns the bytes copied (without the zero).
size_t CopyText(std::span<char> dst, std::string_view src);
size_t CopyText(std::span<char16_t> dst, std::u16string_view src);

// Length of a zero-terminated fixed field, bounded by its capacity.
std::string_view FieldText(std::span<const char> field);
std::u16string_view FieldText(std::span<const char16_t> field);

// Case-insensitive ASCII comparison, as the registry and the command words need it.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The fields of a line between its separators: "a::b" gives "a", "", "b"; an empty
// line gives one empty field.
std::vector<std::string_view> SplitFields(std::string_view line, char separator);

// Windows-style atoi: leading blanks, optional sign, digits; no digits reads as 0.
long ParseLeadingInt(std::string_view s);

}  // namespace platform
