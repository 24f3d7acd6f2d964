#pragma once
// Names of parameterised cases as ctest lists them: readable words instead of the
// parameter's raw bytes.
#include <initializer_list>
#include <string>

namespace testsupport {

// The words joined by '_', with every character that cannot be part of a test name
// (anything but letters and digits) made '_' as well.
std::string CaseName(std::initializer_list<std::string> words);

}  // namespace testsupport
