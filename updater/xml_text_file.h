#pragma once
// The file side of XmlDoc: whole files read into UTF-16 in their encoding, the UTF-8
// check, and the converter between encodings. (XmlDoc::ReadTextFile lives here too.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bytes up to length or the first zero byte form well-built UTF-8 sequences (by
// their lead bytes and continuation bytes; a sequence cut by the end is not).
bool IsValidUtf8(const char* bytes, size_t length);

// The decoding step of XmlDoc::ReadTextFile on a file's bytes: encoding found, text
// converted to UTF-16, events appended to *result (may be null), the mark's encoding
// flag added to *flags (may be null).
void DecodeXmlFileBytes(std::string_view bytes, std::u16string* text, std::u16string* result,
                        uint32_t* flags);

// Converts text between two encodings named as EncodingToCodePage takes them. Between
// two multibyte encodings the text passes through UTF-16; "UTF-32..." in capitals
// (native 32-bit code points) is converted here, not by the system.
class XmlTextConverter {
 public:
  XmlTextConverter(std::u16string_view fromEncoding, std::u16string_view toEncoding);

  // Converts length bytes at text (UTF-16 sources: length is in bytes too). Returns
  // the units produced (UTF-16 targets) or bytes (others), -1 when there is no
  // converter. With out null only the needed size is returned; otherwise at most
  // capacity units or bytes are written.
  int64_t Convert(const void* text, size_t length, void* out, size_t capacity);
  // A character had no equivalent in the target (not asked of the targets that hold
  // every character).
  bool ConversionLoss() const { return loss_; }

  // The same as whole strings: bytes in the source encoding to UTF-16, and UTF-16 to
  // bytes in the target encoding.
  bool ToUtf16(std::string_view bytes, std::u16string* out);
  bool FromUtf16(std::u16string_view text, std::string* out);

 private:
  int32_t from_;
  int32_t to_;
  bool loss_ = false;
};
