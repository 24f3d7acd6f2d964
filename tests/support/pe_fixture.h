#pragma once
// A small Windows program file with a version resource, for the antivirus detectors
// that read one.
#include <cstdint>
#include <string>

namespace testsupport {

// A PE32 file with one resource section holding a version resource: a string table
// named tableName with ProductName, ProductVersion and FileVersion, and a translation
// (language in the low half, code page in the high half). resourceType other than 16
// gives a program without a version resource.
std::string ProgramWithVersion(const std::string& productName, const std::string& productVersion,
                               const std::string& fileVersion, const std::u16string& tableName = u"040904b0",
                               uint32_t translation = 0x04B00409, uint32_t resourceType = 16);

}  // namespace testsupport
