/*
 * Builds in memory a minimal PE32 program whose only section holds a resource tree that leads to
 * one version resource. Put16 and Put32 fill little-endian fields in place. Utf16Z and Node build
 * the version tree from the leaves up, so each node's length is known from its finished children.
 * ProgramWithVersion then wraps the tree in the resource directories, then in DOS, COFF, optional
 * and section headers at fixed offsets: 0x200 bytes of headers followed directly by the resource
 * section.
 */
#include "support/pe_fixture.h"

#include "platform/text.h"

namespace testsupport {
namespace {

// Writes the low 16 bits of v, low byte first. Nothing is appended, so out must already reach at +
// 1.
void Put16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so the 32 bits land little-endian across four bytes.
void Put32(std::string& out, size_t at, uint32_t v) {
  Put16(out, at, v & 0xFFFF);
  Put16(out, at + 2, v >> 16);
}
void Pad4(std::string& s) {
  while (s.size() % 4) s.push_back('\0');
}

// Each code unit is written low byte first, then two zero bytes end the string, giving 2 bytes per
// unit plus 2.
std::string Utf16Z(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.append(2, '\0');
  return out;
}

// One node of the version tree: length, value length, type, key, value, children.
std::string Node(const std::u16string& key, const std::string& value, uint16_t type, uint16_t valueLength,
                 const std::string& children) {
  std::string out(6, '\0');
  out += Utf16Z(key);
  Pad4(out);
  out += value;
  if (!children.empty()) {
    Pad4(out);
    out += children;
  }
  // The header is written last because the length covers key, value and children and is only known
  // now. The final Pad4 comes after it, so trailing padding is not counted in the length but the
  // next sibling still starts aligned.
  Put16(out, 0, static_cast<uint32_t>(out.size()));
  Put16(out, 2, valueLength);
  Put16(out, 4, type);
  Pad4(out);
  return out;
}

std::string Text(const std::u16string& key, const std::string& utf8) {
  const std::u16string value = platform::Utf8ToUtf16(utf8);
  // valueLength counts UTF-16 units including the terminator, not bytes. For key FileVersion and
  // value "1.0" it is 4, and the node is 6 header bytes + 24 key bytes = 30, padded to 32, + 8
  // value bytes = 40.
  return Node(key, Utf16Z(value), 1, static_cast<uint16_t>(value.size() + 1), "");
}

}  // namespace

std::string ProgramWithVersion(const std::string& productName, const std::string& productVersion,
                               const std::string& fileVersion, const std::u16string& tableName,
                               uint32_t translation, uint32_t resourceType) {
  const std::string strings =
      Text(u"ProductName", productName) + Text(u"ProductVersion", productVersion) + Text(u"FileVersion", fileVersion);
  const std::string stringInfo = Node(u"StringFileInfo", "", 1, 0, Node(tableName, "", 1, 0, strings));
  std::string pair(4, '\0');
  Put32(pair, 0, translation);
  // Translation is binary (type 0), so its value length of 4 counts bytes.
  const std::string varInfo = Node(u"VarFileInfo", "", 1, 0, Node(u"Translation", pair, 0, 4, ""));
  std::string fixed(52, '\0');
  Put32(fixed, 0, 0xFEEF04BD);
  const std::string version = Node(u"VS_VERSION_INFO", fixed, 0, 52, stringInfo + varInfo);

  // The resource section at RVA 0x1000: type, name and language directories, the data
  // entry, then the version data.
  constexpr uint32_t kRva = 0x1000;
  // Three 16-byte directories at 0, 24 and 48, each followed by one 8-byte entry. Offset 14 of a
  // directory holds its count of id entries. The 16-byte data entry sits at 72, so the version
  // data starts at 88.
  std::string rsrc(88, '\0');
  Put16(rsrc, 14, 1);
  Put32(rsrc, 16, resourceType);
  // The high bit marks a subdirectory; the low bits give its offset inside the section, here the
  // name directory at 24.
  Put32(rsrc, 20, 0x80000000u | 24);
  Put16(rsrc, 24 + 14, 1);
  Put32(rsrc, 40, 1);
  Put32(rsrc, 44, 0x80000000u | 48);
  Put16(rsrc, 48 + 14, 1);
  Put32(rsrc, 64, 0x409);
  // Without the high bit, this entry points at the leaf data entry at 72, whose RVA kRva + 88 is
  // where version lands after the 88 directory bytes.
  Put32(rsrc, 68, 72);
  Put32(rsrc, 72, kRva + 88);
  Put32(rsrc, 76, static_cast<uint32_t>(version.size()));
  rsrc += version;

  // 224 is 96 bytes of fixed fields plus 16 data directories of 8 bytes each.
  constexpr size_t kPeAt = 64, kOptionalSize = 224, kRawAt = 0x200;
  std::string file(kRawAt, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  Put32(file, 0x3C, kPeAt);
  file.replace(kPeAt, 4, std::string("PE\0\0", 4));
  const size_t coff = kPeAt + 4;
  Put16(file, coff, 0x14C);
  Put16(file, coff + 2, 1);
  Put16(file, coff + 16, kOptionalSize);
  const size_t optional = coff + 20;
  Put16(file, optional, 0x10B);
  Put32(file, optional + 92, 16);
  // Data directory 2, at 96 + 2 * 8, is the resource table; it locates the section by RVA and
  // size.
  Put32(file, optional + 96 + 16, kRva);
  Put32(file, optional + 96 + 20, static_cast<uint32_t>(rsrc.size()));
  const size_t section = optional + kOptionalSize;
  file.replace(section, 5, ".rsrc");
  Put32(file, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(file, section + 12, kRva);
  Put32(file, section + 16, static_cast<uint32_t>(rsrc.size()));
  // The raw data starts at 0x200, exactly where file ends, so appending rsrc puts it there.
  Put32(file, section + 20, kRawAt);
  return file + rsrc;
}

}  // namespace testsupport
