/*
 * Reads a file's version note directly from its ELF headers with pread, without loading the file.
 * GetFileProductVersion opens the file and checks that it is regular. ReadVersionNote checks the
 * ELF identity, takes the byte order into a Reader and walks the program headers, then the section
 * headers, looking for note areas. FindInNotes scans each area for the owner and type and formats
 * the four numbers. Every offset and size read from the file is checked against the file size or
 * the area before use, and the first matching note wins.
 */
#include "updater/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace {

// Compared including its terminating NUL, so the note's name size must be exactly 8; an owner that
// merely starts with these bytes does not match.
constexpr std::string_view kNoteOwner("Corvane\0", 8);
constexpr uint32_t kNoteTypeVersion = 1;
// GetFileProductVersion cuts a longer path to this many UTF-16 units before opening it.
constexpr size_t kPathUnits = 259;
// Notes are small; a larger note area is not read.
constexpr uint64_t kMaxNoteArea = 1 << 20;
// Caps a header count taken from the file, so a bogus count cannot drive the loop through a huge
// number of reads.
constexpr uint32_t kMaxHeaders = 4096;

// pread may return fewer bytes than asked. The loop continues at the advanced offset until all n
// bytes are in, and an error or end of file (0) returns false, so callers never see a short read.
bool ReadAt(int fd, void* out, size_t n, uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

// Reads ELF fields in the file's byte order.
struct Reader {
  bool bigEndian;
  // Reads width bytes as an unsigned number. Big-endian shifts each byte in from the right;
  // little-endian places byte i at bit 8*i. Bytes 01 02 give 0x0102 in big-endian order and 0x0201
  // in little-endian order.
  uint64_t Get(const unsigned char* p, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      v = bigEndian ? (v << 8) | p[i] : v | (uint64_t{p[i]} << (8 * i));
    }
    return v;
  }
};

// Looks for the version note in one note area.
bool FindInNotes(const std::vector<unsigned char>& area, uint64_t align, const Reader& r, std::string* out) {
  // Any alignment other than 8 is taken as 4, and up rounds to it: with a = 4, up(5) = 8 and up(8)
  // = 8.
  const uint64_t a = align == 8 ? 8 : 4;
  auto up = [a](uint64_t v) { return (v + a - 1) & ~(a - 1); };
  uint64_t at = 0;
  while (at + 12 <= area.size()) {
    const uint64_t nameSize = r.Get(&area[at], 4);
    const uint64_t descSize = r.Get(&area[at + 4], 4);
    const uint64_t type = r.Get(&area[at + 8], 4);
    const uint64_t nameAt = at + 12;
    const uint64_t descAt = nameAt + up(nameSize);
    // descSize is compared with the room left rather than added, so a huge size read from the file
    // cannot wrap. Because descAt is at least nameAt + nameSize, the owner bytes compared below
    // lie inside the area. A record that overruns the area ends the whole scan.
    if (descAt > area.size() || descSize > area.size() - descAt) return false;
    if (type == kNoteTypeVersion && nameSize == kNoteOwner.size() && descSize == 8 &&
        std::memcmp(&area[nameAt], kNoteOwner.data(), kNoteOwner.size()) == 0) {
      uint64_t v[4];
      // Four 2-byte numbers in the file's byte order: little-endian bytes 01 00 02 00 03 00 04 00
      // give "1,2,3,4".
      for (int i = 0; i < 4; ++i) v[i] = r.Get(&area[descAt + 2 * i], 2);
      *out = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
             std::to_string(v[3]);
      return true;
    }
    // The next record starts after the padded description. The version note itself takes 12 + 8 +
    // 8 = 28 bytes.
    at = descAt + up(descSize);
  }
  return false;
}

bool ReadVersionNote(int fd, uint64_t fileSize, std::string* out) {
  unsigned char ident[EI_NIDENT];
  // A file shorter than the identity bytes, or with the wrong magic, is not read further.
  if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  const bool is64 = ident[EI_CLASS] == ELFCLASS64;
  if (!is64 && ident[EI_CLASS] != ELFCLASS32) return false;
  if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
  // EI_DATA sets the Reader's byte order; every later field is read through it.
  const Reader r{ident[EI_DATA] == ELFDATA2MSB};
  unsigned char header[sizeof(Elf64_Ehdr)];
  // The buffer is sized for the 64-bit header, but only the header size of the file's class is
  // read, so a short 32-bit file still passes.
  const size_t headerSize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (!ReadAt(fd, header, headerSize, 0)) return false;
  // Program headers (PT_NOTE) first, section headers (SHT_NOTE) for files without them.
  struct Table {
    uint64_t offset, entrySize, count;
    uint32_t noteType;
  };
  // Fields at their ELF header offsets for each class: e_phoff at 32 or 28, e_phentsize and
  // e_phnum at 54/56 or 42/44, e_shoff at 40 or 32, e_shentsize and e_shnum at 58/60 or 46/48.
  const Table tables[] = {
      {is64 ? r.Get(header + 32, 8) : r.Get(header + 28, 4), r.Get(header + (is64 ? 54 : 42), 2),
       r.Get(header + (is64 ? 56 : 44), 2), PT_NOTE},
      {is64 ? r.Get(header + 40, 8) : r.Get(header + 32, 4), r.Get(header + (is64 ? 58 : 46), 2),
       r.Get(header + (is64 ? 60 : 48), 2), SHT_NOTE},
  };
  for (const Table& t : tables) {
    const size_t need = is64 ? (t.noteType == PT_NOTE ? sizeof(Elf64_Phdr) : sizeof(Elf64_Shdr))
                             : (t.noteType == PT_NOTE ? sizeof(Elf32_Phdr) : sizeof(Elf32_Shdr));
    // A table is skipped when it is absent (offset or count 0), too long, or has entries smaller
    // than the structure whose fields are read, which keeps the reads below inside each entry.
    if (t.offset == 0 || t.count == 0 || t.count > kMaxHeaders || t.entrySize < need) continue;
    for (uint64_t i = 0; i < t.count; ++i) {
      unsigned char e[sizeof(Elf64_Shdr)];
      const uint64_t at = t.offset + i * t.entrySize;
      // An entry's position is checked against the file size without adding past it. An entry
      // beyond the end stops that table, and the search moves on to the next table.
      if (at > fileSize || need > fileSize - at || !ReadAt(fd, e, need, at)) break;
      uint64_t type, offset, size, align;
      // Program and section headers keep type, offset, size and alignment at different places
      // (p_type at 0, sh_type at 4), hence two layouts per class.
      if (t.noteType == PT_NOTE) {
        type = r.Get(e, 4);
        offset = is64 ? r.Get(e + 8, 8) : r.Get(e + 4, 4);
        size = is64 ? r.Get(e + 32, 8) : r.Get(e + 16, 4);
        align = is64 ? r.Get(e + 48, 8) : r.Get(e + 28, 4);
      } else {
        type = r.Get(e + 4, 4);
        offset = is64 ? r.Get(e + 24, 8) : r.Get(e + 16, 4);
        size = is64 ? r.Get(e + 32, 8) : r.Get(e + 20, 4);
        align = is64 ? r.Get(e + 48, 8) : r.Get(e + 32, 4);
      }
      // A header of another type, an empty area, an area over kMaxNoteArea or one reaching past
      // the file end is passed over, and the next header is tried.
      if (type != t.noteType || size == 0 || size > kMaxNoteArea || offset > fileSize ||
          size > fileSize - offset) {
        continue;
      }
      std::vector<unsigned char> area(size);
      // A failed read, or no match in this area, moves on to the next header.
      if (ReadAt(fd, area.data(), area.size(), offset) && FindInNotes(area, align, r, out)) return true;
    }
  }
  return false;
}

}  // namespace

int GetFileProductVersion(const std::string& path, std::string* version) {
  std::string file = path.empty() ? platform::ProgramPath() : path;
  std::u16string wide = platform::Utf8ToUtf16(file);
  if (wide.size() > kPathUnits) file = platform::Utf16ToUtf8(std::u16string_view(wide).substr(0, kPathUnits));
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then rejects anything that is not a
  // regular file.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::string text;
  if (!ReadVersionNote(fd.get(), static_cast<uint64_t>(st.st_size), &text)) return -1;
  *version = text;
  return 0;
}
