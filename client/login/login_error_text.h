#pragma once
// The texts of the gateway's login refusal codes 0 to 25 ("x-errcode"), in English and
// Simplified Chinese, as the login and SMS windows show them.
#include <cstdint>

constexpr int32_t kLoginErrorTextCount = 26;

// The text of a code in a language (2052 Chinese, anything else English); null for a
// code outside the table (the window then shows its own "(Error %d)" form).
const char* LoginErrorText(int32_t code, uint16_t language);
