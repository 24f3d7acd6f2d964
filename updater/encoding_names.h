#pragma once
// Encoding names to code pages, as XML declarations and HTML meta tags name them.
#include <cstdint>
#include <string_view>

// The converter's own marker for UTF-32 given as "UTF-32..." in capitals: code points,
// converted by XmlTextConverter itself.
constexpr int32_t kCodePageUtf32Marker = 65005;

// 0 for an empty name, kCodePageUtf32Marker for a name beginning with "UTF-32", -1 for
// an unknown name or one of 100 or more characters, else the code page of the name
// (compared in small letters). Callers read -1 as 0, the system's ANSI code page.
int32_t EncodingToCodePage(std::u16string_view name);
