/*
 * Joins words into a case name: {"a b", "c"} gives "a_b_c". No words, or only empty ones, give
 * "Empty".
 */
#include "support/test_names.h"

namespace testsupport {

std::string CaseName(std::initializer_list<std::string> words) {
  std::string name;
  for (const std::string& word : words) {
    if (!name.empty()) name += '_';
    for (char c : word) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      name += plain ? c : '_';
    }
  }
  return name.empty() ? "Empty" : name;
}

}  // namespace testsupport
