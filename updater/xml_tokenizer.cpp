/*
 * Splits UTF-16 text into nodes one call at a time. Next chooses the node kind from the character
 * after "<" and returns its type, start and length. Malformed or unterminated markup becomes a
 * kNodeError node, with an event appended to result_ when it is not null. An unterminated node
 * runs to the end of the text, while a syntax error ends after the next ">". XmlElementName and
 * XmlStartTagAttributes then read names and attribute offsets from a tag's text.
 */
#include "updater/xml_tokenizer.h"

#include "updater/xml_doc.h"

namespace {

bool EndsName(char16_t c) {
  return IsXmlWhitespace(c) || c == u'!' || c == u'"' || c == u'\'' || c == u'/' || c == u';' ||
         c == u'<' || c == u'=' || c == u'>' || c == u'?' || c == u'\\';
}

// A letter, ":", "_" or anything above the grave accent (all non-ASCII included).
bool StartsElementName(char16_t c) { return (c >= u'A' && c <= u'Z') || c == u':' || c == u'_' || c > 0x60; }

constexpr size_t npos = std::u16string_view::npos;

}  // namespace

std::u16string_view XmlElementName(std::u16string_view text, size_t offset) {
  if (offset > text.size()) return {};
  size_t end = offset;
  while (end < text.size() && !EndsName(text[end])) ++end;
  return text.substr(offset, end - offset);
}

// Every node is returned through here, so pos_ moves to the node's end and the next call starts
// there.
XmlNode XmlTokenizer::Finish(int type, size_t start, size_t end) {
  pos_ = end;
  XmlNode node;
  node.type = type;
  node.start = static_cast<uint32_t>(start);
  node.length = static_cast<uint32_t>(end - start);
  return node;
}

// The error node runs from start through the first ">" at or after scanFrom, or to the end of the
// text; e.g. "<!x>" with scanFrom 2 ends after the ">".
XmlNode XmlTokenizer::SyntaxError(const char16_t* event, size_t start, size_t scanFrom) {
  XmlDoc::AppendResult(result_, event, 0, nullptr, static_cast<int>(start));
  const size_t close = text_.find(u'>', scanFrom);
  return Finish(kNodeError, start, close == npos ? text_.size() : close + 1);
}

XmlNode XmlTokenizer::Unterminated(const char16_t* kind, size_t start) {
  const std::u16string name(kind);
  XmlDoc::AppendResult(result_, u"unterminated_tag_syntax", kResultType, &name, static_cast<int>(start));
  return Finish(kNodeError, start, text_.size());
}

// Tracks quotes so that a ">" inside a quoted value does not end the tag; e.g. <a b="x>y"> ends at
// its last ">".
XmlNode XmlTokenizer::StartTag(size_t start) {
  bool afterEquals = false;
  bool unquotedValue = false;
  char16_t quote = 0;
  for (size_t i = start + 1; i < text_.size(); ++i) {
    const char16_t c = text_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'>') {
      // "/>" closes an empty element unless the "/" ends an unquoted value.
      XmlNode node = Finish(kNodeElement, start, i + 1);
      // E.g. <a href=x/> still has unquotedValue set at ">", so it is not empty, while <a/> is
      // empty.
      node.emptyElement = text_[i - 1] == u'/' && !unquotedValue;
      return node;
    }
    if (afterEquals) {
      if (IsXmlWhitespace(c)) continue;
      afterEquals = false;
      if (c == u'"' || c == u'\'') {
        quote = c;
        continue;
      }
      unquotedValue = true;
      continue;
    }
    if (unquotedValue) {
      if (IsXmlWhitespace(c)) unquotedValue = false;
      continue;
    }
    if (c == u'=') afterEquals = true;
  }
  return Unterminated(u"start_tag", start);
}

XmlNode XmlTokenizer::DocumentType(size_t start) {
  // Declarations and comments inside it ("<!ENTITY ...>", "<!-- -->") do not close it.
  size_t i = start + 2;
  while (i < text_.size()) {
    const char16_t c = text_[i];
    if (c == u'>') return Finish(kNodeDocumentType, start, i + 1);
    if (c != u'<') {
      ++i;
      continue;
    }
    if (i + 1 < text_.size() && text_[i + 1] == u'!') {
      if (i + 2 >= text_.size()) break;
      const char16_t d = text_[i + 2];
      if (d == u'-') {
        if (i + 3 < text_.size() && text_[i + 3] == u'-') {
          const size_t end = text_.find(u"-->", i + 4);
          if (end == npos) break;
          i = end + 3;
          continue;
        }
        if (i + 3 >= text_.size()) break;
        return SyntaxError(u"doctype_tag_syntax", start, i);
      }
      if (d != u'A' && d != u'E' && d != u'N') return SyntaxError(u"doctype_tag_syntax", start, i);
    }
    const size_t end = text_.find(u'>', i + 1);
    if (end == npos) break;
    i = end + 1;
  }
  return Unterminated(u"document_type", start);
}

XmlNode XmlTokenizer::Next() {
  const size_t n = text_.size();
  const size_t start = pos_;
  // At the end it returns an empty kNodeEndOfText node at n, and it keeps doing so on later calls.
  if (start >= n) return Finish(kNodeEndOfText, n, n);
  if (text_[start] != u'<') {
    size_t end = text_.find(u'<', start);
    if (end == npos) end = n;
    bool blank = true;
    // Text made only of whitespace is kNodeWhitespace; a single other character makes it
    // kNodeText.
    for (size_t i = start; i < end && blank; ++i) blank = IsXmlWhitespace(text_[i]);
    return Finish(blank ? kNodeWhitespace : kNodeText, start, end);
  }
  // A "<" as the last character is an unterminated tag.
  if (start + 1 >= n) return Unterminated(u"tag", start);
  const char16_t c = text_[start + 1];
  if (c == u'/') {
    const size_t end = text_.find(u'>', start + 2);
    return end == npos ? Unterminated(u"end_tag", start) : Finish(kNodeEndTag, start, end + 1);
  }
  if (c == u'?') {
    const size_t end = text_.find(u"?>", start + 2);
    return end == npos ? Unterminated(u"processing_instruction", start)
                       : Finish(kNodeProcessingInstruction, start, end + 2);
  }
  if (c == u'!') {
    if (start + 2 >= n) return Unterminated(u"tag", start);
    const char16_t d = text_[start + 2];
    if (d == u'-') {
      if (start + 3 >= n) return Unterminated(u"comment", start);
      if (text_[start + 3] != u'-') return SyntaxError(u"comment_tag_syntax", start, start + 3);
      const size_t end = text_.find(u"-->", start + 4);
      return end == npos ? Unterminated(u"comment", start) : Finish(kNodeComment, start, end + 3);
    }
    if (d == u'[') {
      if (start + 3 >= n) return Unterminated(u"cdata_section", start);
      // Only the "C" after "<![" is checked, and the section runs to the first "]]>".
      if (text_[start + 3] != u'C') return SyntaxError(u"cdata_section_syntax", start, start + 3);
      const size_t end = text_.find(u"]]>", start + 4);
      return end == npos ? Unterminated(u"cdata_section", start) : Finish(kNodeCdata, start, end + 3);
    }
    if (d == u'D') return DocumentType(start);
    return SyntaxError(u"exclamation_tag_syntax", start, start + 2);
  }
  // Any other character after "<", e.g. a digit or a space, gives first_tag_syntax.
  if (StartsElementName(c)) return StartTag(start);
  return SyntaxError(u"first_tag_syntax", start, start + 1);
}

std::vector<XmlAttribute> XmlStartTagAttributes(std::u16string_view tag) {
  std::vector<XmlAttribute> out;
  // Parsing starts after the element name; a "/" between attributes is skipped like whitespace.
  size_t i = 1 + XmlElementName(tag, 1).size();
  const size_t n = tag.size();
  while (i < n) {
    while (i < n && (IsXmlWhitespace(tag[i]) || tag[i] == u'/')) ++i;
    if (i >= n || tag[i] == u'>') break;
    XmlAttribute a;
    a.nameStart = static_cast<uint32_t>(i);
    while (i < n && !IsXmlWhitespace(tag[i]) && tag[i] != u'=' && tag[i] != u'>' && tag[i] != u'/') ++i;
    a.nameLength = static_cast<uint32_t>(i - a.nameStart);
    if (a.nameLength == 0) {
      ++i;  // a stray character: step over it
      continue;
    }
    size_t j = i;
    while (j < n && IsXmlWhitespace(tag[j])) ++j;
    // A name with no "=" is recorded with hasValue false and a zero value offset and length.
    if (j < n && tag[j] == u'=') {
      ++j;
      while (j < n && IsXmlWhitespace(tag[j])) ++j;
      a.hasValue = true;
      if (j < n && (tag[j] == u'"' || tag[j] == u'\'')) {
        const char16_t q = tag[j];
        // An unclosed quote runs the value to the end of the tag text.
        const size_t close = tag.find(q, j + 1);
        a.quoted = true;
        a.valueStart = static_cast<uint32_t>(j + 1);
        a.valueLength = static_cast<uint32_t>((close == npos ? n : close) - (j + 1));
        i = close == npos ? n : close + 1;
      } else {
        a.valueStart = static_cast<uint32_t>(j);
        while (j < n && !IsXmlWhitespace(tag[j]) && tag[j] != u'>') ++j;
        a.valueLength = static_cast<uint32_t>(j - a.valueStart);
        i = j;
      }
    }
    out.push_back(a);
  }
  return out;
}
