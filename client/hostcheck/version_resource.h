#pragma once
// The version resource of a Windows program file (the products the antivirus check
// looks for are such programs): the string table that the first language and code
// page of "\VarFileInfo\Translation" selects. Every offset and length in the file is
// checked against the bytes read; a damaged file reads as one without a resource.
#include <string>
#include <string_view>

struct VersionStrings {
  std::string productName;
  std::string productVersion;
  std::string fileVersion;
};

// False when the file cannot be read or holds no version resource. A resource without
// a translation, or without one of the texts, leaves those texts empty.
bool ReadVersionStrings(const std::string& path, VersionStrings* out);

// The same over the bytes of a program file.
bool ParseVersionStrings(std::string_view file, VersionStrings* out);
