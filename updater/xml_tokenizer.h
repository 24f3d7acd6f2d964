#pragma once
// The tokenizer under XmlDoc: splits UTF-16 text into start tags, end tags, text,
// CDATA sections, processing instructions, comments and document type declarations,
// recording malformed markup in a result list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct XmlNode {
  int type = 0;  // kNode... of xml_doc.h
  uint32_t start = 0;
  uint32_t length = 0;
  bool emptyElement = false;  // a start tag ending in "/>"
};

inline bool IsXmlWhitespace(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// The element or end-tag name that starts at offset: up to whitespace, one of
// ! " ' / ; < = > ? \ or the end.
std::u16string_view XmlElementName(std::u16string_view text, size_t offset);

class XmlTokenizer {
 public:
  // result: where syntax events go (nullptr: nowhere).
  XmlTokenizer(std::u16string_view text, std::u16string* result) : text_(text), result_(result) {}
  XmlNode Next();
  size_t position() const { return pos_; }

 private:
  XmlNode SyntaxError(const char16_t* event, size_t start, size_t scanFrom);
  XmlNode Unterminated(const char16_t* kind, size_t start);
  XmlNode Finish(int type, size_t start, size_t end);
  XmlNode StartTag(size_t start);
  XmlNode DocumentType(size_t start);

  std::u16string_view text_;
  std::u16string* result_;
  size_t pos_ = 0;
};

// The attributes of a start tag (the tag's text from "<" to ">"), offsets within it.
struct XmlAttribute {
  uint32_t nameStart = 0;
  uint32_t nameLength = 0;
  bool hasValue = false;
  bool quoted = false;
  uint32_t valueStart = 0;  // inside the quotes
  uint32_t valueLength = 0;
};
std::vector<XmlAttribute> XmlStartTagAttributes(std::u16string_view tag);
