/*
 * Pulls the product name, product version and file version out of the bytes of a Windows program
 * file. VersionResource walks the PE headers, the section table and the three-level resource
 * directory to reach the version resource, and FileOffset maps each relative address it meets to a
 * file offset. ReadBlock and ForEachChild then walk the resource's block tree: the first
 * Translation value picks the string table, and the texts are read from there. Header and
 * directory reads go through Bytes, which returns nothing or an empty view past the end, so a
 * damaged file only ends the walk.
 */
#include "client/hostcheck/version_resource.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "platform/whole_file.h"

namespace {

constexpr size_t kLargestProgram = 256u << 20;  // a larger file is not read
constexpr uint32_t kVersionResourceType = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kResourceDirectory = 2;
constexpr int kDirectoryDepth = 3;

class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  // Comparing at with the size first keeps size - at from wrapping when at lies past the end.
  std::optional<uint16_t> U16(size_t at) const {
    if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
    return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8);
  }
  std::optional<uint32_t> U32(size_t at) const {
    if (at > data_.size() || data_.size() - at < 4) return std::nullopt;
    return static_cast<uint32_t>(Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16) |
           static_cast<uint32_t>(Byte(at + 3)) << 24;
  }
  std::string_view Slice(size_t at, size_t n) const {
    if (at > data_.size() || data_.size() - at < n) return {};
    return data_.substr(at, n);
  }
  size_t size() const { return data_.size(); }

 private:
  uint32_t Byte(size_t at) const { return static_cast<uint8_t>(data_[at]); }
  std::string_view data_;
};

struct Section {
  uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// The file offset of a relative virtual address and the bytes available from there.
std::optional<std::pair<size_t, size_t>> FileOffset(const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& s : sections) {
    // A section spans the larger of its virtual and raw sizes. The sum is taken in 64 bits, so an
    // address near 4 GiB cannot wrap. An address in the part past the raw data has no bytes in the
    // file and yields nothing.
    const uint64_t extent = std::max(s.virtualSize, s.rawSize);
    if (rva < s.virtualAddress || rva >= s.virtualAddress + extent) continue;
    const uint64_t into = rva - s.virtualAddress;
    if (into >= s.rawSize) return std::nullopt;
    return std::make_pair(static_cast<size_t>(s.rawOffset + into), static_cast<size_t>(s.rawSize - into));
  }
  return std::nullopt;
}

// The version resource's bytes: resource type 16, its first name, its first language.
std::optional<std::string_view> VersionResource(const Bytes& file) {
  if (file.Slice(0, 2) != "MZ") return std::nullopt;
  // The 32-bit word at 0x3C locates the "PE\0\0" signature. The COFF header follows it, with the
  // section count at +2 and the optional header's size at +16. The optional header itself starts
  // 20 bytes later.
  const std::optional<uint32_t> peAt = file.U32(0x3C);
  if (!peAt || file.Slice(*peAt, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const size_t coff = *peAt + 4;
  const std::optional<uint16_t> sectionCount = file.U16(coff + 2);
  const std::optional<uint16_t> optionalSize = file.U16(coff + 16);
  const size_t optional = coff + 20;
  const std::optional<uint16_t> magic = file.U16(optional);
  if (!sectionCount || !optionalSize || !magic) return std::nullopt;
  size_t directories;
  // Data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, and the
  // directory count sits just before them. Example: with the signature at 0x80, a PE32+ optional
  // header starts at 0x98, and the resource entry is read at 0x108 + 16 = 0x118.
  if (*magic == kPe32Magic)
    directories = optional + 96;
  else if (*magic == kPe32PlusMagic)
    directories = optional + 112;
  else
    return std::nullopt;
  const std::optional<uint32_t> directoryCount = file.U32(directories - 4);
  if (!directoryCount || *directoryCount <= kResourceDirectory) return std::nullopt;
  const std::optional<uint32_t> resourceRva = file.U32(directories + 8 * kResourceDirectory);
  if (!resourceRva || *resourceRva == 0) return std::nullopt;

  std::vector<Section> sections;
  // The section headers follow the optional header by its declared size, 40 bytes each.
  const size_t table = optional + *optionalSize;
  for (uint16_t i = 0; i < *sectionCount; ++i) {
    const size_t at = table + 40u * i;
    auto vsize = file.U32(at + 8), va = file.U32(at + 12), rsize = file.U32(at + 16), roff = file.U32(at + 20);
    if (!vsize || !va || !rsize || !roff) return std::nullopt;
    sections.push_back({*va, *vsize, *rsize, *roff});
  }
  const auto base = FileOffset(sections, *resourceRva);
  if (!base) return std::nullopt;
  const Bytes resources(file.Slice(base->first, base->second));

  uint32_t entry = 0;  // offset of the directory in the resource section
  for (int level = 0; level < kDirectoryDepth; ++level) {
    const auto named = resources.U16(entry + 12), ids = resources.U16(entry + 14);
    if (!named || !ids) return std::nullopt;
    const uint32_t count = static_cast<uint32_t>(*named) + *ids;
    std::optional<uint32_t> next;
    for (uint32_t i = 0; i < count && !next; ++i) {
      const size_t at = entry + 16 + 8u * i;
      const auto name = resources.U32(at), target = resources.U32(at + 4);
      if (!name || !target) return std::nullopt;
      // The type must be the version resource; below it the first entry is taken.
      if (level == 0 && (*name & kSubdirectoryFlag || *name != kVersionResourceType)) continue;
      next = *target;
    }
    if (!next) return std::nullopt;
    // The type and name levels must lead to subdirectories and the language level to a data entry;
    // any other shape reads as no resource.
    const bool subdirectory = (*next & kSubdirectoryFlag) != 0;
    if (subdirectory != (level < kDirectoryDepth - 1)) return std::nullopt;
    entry = *next & ~kSubdirectoryFlag;
  }
  // The data entry holds a relative address, mapped through all sections rather than the resource
  // section alone. The declared size must fit in the bytes its section has from there.
  const auto dataRva = resources.U32(entry), dataSize = resources.U32(entry + 4);
  if (!dataRva || !dataSize) return std::nullopt;
  const auto data = FileOffset(sections, *dataRva);
  if (!data || data->second < *dataSize) return std::nullopt;
  return file.Slice(data->first, *dataSize);
}

// One block of the version tree: its key, its value bytes and its children's bytes.
struct Block {
  std::u16string key;
  std::string_view value;
  std::string_view children;
  size_t length = 0;  // the block's whole length, padded to four bytes
};

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

std::optional<Block> ReadBlock(std::string_view bytes) {
  const Bytes b(bytes);
  const auto length = b.U16(0), valueLength = b.U16(2), type = b.U16(4);
  // A length below the 6 header bytes, or above the bytes available, makes the block unreadable. A
  // key running past that length fails it too.
  if (!length || !valueLength || !type || *length < 6 || *length > bytes.size()) return std::nullopt;
  Block block;
  size_t at = 6;
  for (;;) {
    const auto unit = b.U16(at);
    if (!unit || at + 2 > *length) return std::nullopt;
    at += 2;
    if (*unit == 0) break;
    block.key.push_back(static_cast<char16_t>(*unit));
  }
  at = Align4(at);
  // Type 1 values count 16-bit units, others count bytes, and both the value and the children are
  // clipped to the block's length. Example: the key "VS_VERSION_INFO" ends at 6 + 32 = 38, aligned
  // to 40; a 52-byte binary value then ends at 92, where the children start.
  const size_t valueBytes = *type == 1 ? size_t{*valueLength} * 2 : *valueLength;
  const size_t valueEnd = std::min<size_t>(at + valueBytes, *length);
  if (at > *length) at = *length;
  block.value = bytes.substr(at, valueEnd - at);
  const size_t childrenAt = std::min<size_t>(Align4(valueEnd), *length);
  block.children = bytes.substr(childrenAt, *length - childrenAt);
  // Clipping the padded length to the bytes left lets a last child that lacks its padding still be
  // read.
  block.length = std::min(Align4(*length), bytes.size());
  return block;
}

template <typename F>
void ForEachChild(std::string_view children, F each) {
  while (!children.empty()) {
    std::optional<Block> child = ReadBlock(children);
    // The first child that does not parse ends the walk, and the bytes after it are skipped.
    if (!child || child->length == 0) return;
    each(*child);
    children.remove_prefix(child->length);
  }
}

// Only A to Z are folded, so case is ignored for ASCII letters alone.
bool KeyIs(const std::u16string& key, std::u16string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t a = key[i], b = name[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

std::string Text(std::string_view value) {
  std::u16string text;
  // Reads little-endian units up to the first zero or the value's end; an odd last byte is
  // dropped.
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(value[i]) | static_cast<uint8_t>(value[i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return platform::Utf16ToUtf8(text);
}

}  // namespace

bool ParseVersionStrings(std::string_view file, VersionStrings* out) {
  *out = {};
  const std::optional<std::string_view> resource = VersionResource(Bytes(file));
  if (!resource) return false;
  const std::optional<Block> root = ReadBlock(*resource);
  if (!root || !KeyIs(root->key, u"VS_VERSION_INFO")) return false;

  std::optional<std::u16string> table;
  // Only the first Translation pair is used: its low 16 bits give the language, its high 16 bits
  // the code page. Example: 0x04B00409 gives "040904b0", which KeyIs also matches in upper case.
  ForEachChild(root->children, [&](const Block& info) {
    if (!KeyIs(info.key, u"VarFileInfo")) return;
    ForEachChild(info.children, [&](const Block& var) {
      const Bytes value(var.value);
      const auto pair = value.U32(0);
      if (table || !KeyIs(var.key, u"Translation") || !pair) return;
      char name[16];
      std::snprintf(name, sizeof name, "%04x%04x", *pair & 0xFFFF, *pair >> 16);
      table = platform::Utf8ToUtf16(name);
    });
  });
  // A resource without a translation still counts as found, with every text empty.
  if (!table) return true;
  // Every matching table under every StringFileInfo is read, so a text found again replaces the
  // earlier one.
  ForEachChild(root->children, [&](const Block& info) {
    if (!KeyIs(info.key, u"StringFileInfo")) return;
    ForEachChild(info.children, [&](const Block& strings) {
      if (!KeyIs(strings.key, *table)) return;
      ForEachChild(strings.children, [&](const Block& s) {
        if (KeyIs(s.key, u"ProductName")) out->productName = Text(s.value);
        if (KeyIs(s.key, u"ProductVersion")) out->productVersion = Text(s.value);
        if (KeyIs(s.key, u"FileVersion")) out->fileVersion = Text(s.value);
      });
    });
  });
  return true;
}

bool ReadVersionStrings(const std::string& path, VersionStrings* out) {
  *out = {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kLargestProgram)
    return false;
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) return false;
  return ParseVersionStrings(bytes, out);
}
