#pragma once
// Code pages: the system's multibyte <-> UTF-16 conversions, on glibc's iconv. A code
// page is known by its Windows number; the "ANSI code page" of the system is a setting.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kCodePageAnsi = 0;
constexpr uint32_t kCodePageUtf16Le = 1200;
constexpr uint32_t kCodePageUtf16Be = 1201;
constexpr uint32_t kCodePageUtf32Le = 12000;
constexpr uint32_t kCodePageUtf32Be = 12001;
constexpr uint32_t kCodePageAscii = 20127;
constexpr uint32_t kCodePageUtf7 = 65000;
constexpr uint32_t kCodePageUtf8 = 65001;

// The system's ANSI code page: CORVANE_ANSI_CODE_PAGE, default 1252 (the code page of
// an English system; 936 stands in for a Chinese one).
uint32_t AnsiCodePage();
void SetAnsiCodePage(uint32_t codePage);

// The iconv name of a code page (0 is the ANSI code page), nullptr when there is none.
const char* CodePageCharset(uint32_t codePage);

// Bytes in a code page to UTF-16. Invalid or cut sequences become U+FFFD. False (and
// out empty) when the code page has no converter.
bool MultiByteToUtf16(uint32_t codePage, std::string_view bytes, std::u16string* out);

// UTF-16 to bytes in a code page. A character the code page cannot hold (or an unpaired
// surrogate) becomes '?' and sets *usedDefault. False when there is no converter.
bool Utf16ToMultiByte(uint32_t codePage, std::u16string_view text, std::string* out, bool* usedDefault);

}  // namespace platform
