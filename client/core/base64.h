#pragma once
// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) over UTF-16 texts whose code
// units carry byte values: the stored password and the login form's password field.
#include <span>
#include <string_view>

// Writes the encoding of input, zero-terminated. Output room: 4 units per 3 input
// units, rounded up, and the zero; a smaller output is filled and cut, never passed.
void Base64Encode(std::span<char16_t> output, std::u16string_view input);

// Writes the decoded units, one byte value each, zero-terminated; never more than
// output.size() - 1 units. Characters after the last whole group of four are ignored;
// characters outside the alphabet decode as all bits set within their six bits.
void Base64Decode(std::span<char16_t> output, std::u16string_view input);
