#pragma once
// The version resource of a program file: the string table that the first language
// and code page of "\VarFileInfo\Translation" selects.
#include <string>

struct VersionStrings {
  std::string productName;
  std::string productVersion;
  std::string fileVersion;
};

// False when the file cannot be read or holds no version resource with a translation.
bool ReadVersionStrings(const std::string& path, VersionStrings* out);
