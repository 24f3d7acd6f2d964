#pragma once
// Named character references: the HTML 4 entities and "apos".
#include <cstddef>
#include <cstdint>
#include <string_view>

// The code point of a reference name (without "&" and ";"), 0 when unknown. The exact
// name wins; a name in another case gives the entity of that name in small letters
// (so "&AGRAVE;" gives the small a with grave, "&Agrave;" the capital).
uint32_t LookupHtmlEntity(std::u16string_view name);
