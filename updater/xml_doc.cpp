/*
 * Holds an XML document as one UTF-16 string plus a paged array of fixed-size element records, so
 * navigation and edits never copy element text. SetDocument and ParseDocument rebuild record 0
 * (the document itself) and run XmlParser over the tokenizer's output, which links records into
 * parent, child and sibling chains. FindElement, EnterElement and LeaveElement move a three-index
 * cursor (parent, current, child) over those chains. Editing calls go through ReplaceText, which
 * patches the string and then shifts every record's offsets. Parse problems become small empty
 * elements appended to the result text by AppendResult, which parses and edits that text with a
 * scratch XmlDoc.
 */
#include "updater/xml_doc.h"

#include <algorithm>

#include "updater/xml_entities.h"
#include "updater/xml_tokenizer.h"

namespace {

// Cap on the document length in UTF-16 units, checked both when a document is set and when an edit
// would grow it.
constexpr size_t kMaxDocumentUnits = 0x7FFFFFFF;

// ASCII-only case folding; every other character, including non-ASCII letters, is returned
// unchanged.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Writes a code point as UTF-16: e.g. 0x1F600 becomes 0xF600 after the subtraction, giving
// 0xD800+0x3D and 0xDC00+0x200, the pair D83D DE00.
void AppendCodePoint(std::u16string* out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The code point a reference name stands for, 0 when it stands for none.
uint32_t ResolveReference(std::u16string_view name) {
  // The name excludes "&" and ";". A name without "#" goes to the entity table; "#65" and "#x41"
  // both give 0x41.
  if (name.empty()) return 0;
  if (name[0] != u'#') return LookupHtmlEntity(name);
  const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
  std::u16string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t value = 0;
  for (char16_t c : digits) {
    int d = hex ? HexDigit(c) : (c >= u'0' && c <= u'9' ? c - u'0' : -1);
    if (d < 0) return 0;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checked after every digit, so the value before the next multiply is at most 0x10FFFF and
    // value*16+15 cannot overflow 32 bits.
    if (value > 0x10FFFF) return 0;
  }
  // Lone surrogate halves are refused, so the reference is left in the text as written.
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  return value;
}

// Collapsing implies trimming. For example, "  a \n b " becomes "a \n b" when only trimming and "a
// b" when collapsing, since each run of whitespace becomes one space.
std::u16string TrimAndCollapse(std::u16string text, uint32_t flags) {
  if (!(flags & (kXmlTrimText | kXmlCollapseWhitespace))) return text;
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsXmlWhitespace(text[b])) ++b;
  while (e > b && IsXmlWhitespace(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (!(flags & kXmlCollapseWhitespace)) return text;
  std::u16string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char16_t c : text) {
    if (IsXmlWhitespace(c)) {
      if (!inRun) out.push_back(u' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  return out;
}

// Checks only the shape "&name;" or "&#...;" with a name start character after "&". It does not
// check that the name resolves, so "&foo;" counts as a reference.
bool StartsReference(std::u16string_view text, size_t amp) {
  size_t i = amp + 1;
  if (i >= text.size()) return false;
  auto nameChar = [](char16_t c) {
    return c == u'-' || c == u'.' || c == u':' || c == u'_' || (c >= u'0' && c <= u'9') ||
           (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c > 127;
  };
  char16_t first = text[i];
  if (!(first == u'#' || first == u':' || first == u'_' || (first >= u'a' && first <= u'z') ||
        (first >= u'A' && first <= u'Z') || first > 127)) {
    return false;
  }
  for (++i; i < text.size(); ++i) {
    if (text[i] == u';') return true;
    if (!nameChar(text[i])) return false;
  }
  return false;
}

}  // namespace

// Builds the element index from the tokens of the document.
class XmlParser {
 public:
  // The tokenizer reads the parsed document's text and writes its own events to the same result
  // list, or to nowhere for a quiet document.
  explicit XmlParser(XmlDoc& doc) : doc_(doc), tokens_(doc.doc_, doc.Events()) {}

  uint32_t ParseElements(uint32_t parent);

 private:
  // One entry of the stack of open elements; the name is a view into the document text, valid
  // until that text changes.
  struct Open {
    uint32_t index;
    std::u16string_view name;
  };
  void Link(uint32_t parent, uint32_t child);
  void UnendFrom(size_t from, uint32_t offset2);
  void MoveChildrenUp(uint32_t element);
  XmlElementRecord& Root() { return doc_.Rec(0); }

  XmlDoc& doc_;
  XmlTokenizer tokens_;
  std::vector<Open> open_;
};

// Appends the child as the parent's last child. The first child's prevSibling always names the
// last child, so appending needs no walk: the old last is found through it and the link is then
// moved to the new child.
void XmlParser::Link(uint32_t parent, uint32_t child) {
  XmlElementRecord& p = doc_.Rec(parent);
  XmlElementRecord& c = doc_.Rec(child);
  c.parent = parent;
  c.nextSibling = 0;
  if (p.firstChild == 0) {
    p.firstChild = child;
    c.prevSibling = child;
    c.flagsAndLevel |= kElemFirstChild;
  } else {
    XmlElementRecord& first = doc_.Rec(p.firstChild);
    const uint32_t last = first.prevSibling;
    doc_.Rec(last).nextSibling = child;
    c.prevSibling = last;
    doc_.Rec(p.firstChild).prevSibling = child;
  }
}

// The element is the last child of its parent (it was open until now): its children
// follow it as its siblings.
void XmlParser::MoveChildrenUp(uint32_t element) {
  // The children keep their order and are spliced in right after the element. The parent's back
  // link to its last child then points at the element's former last child.
  XmlElementRecord& e = doc_.Rec(element);
  const uint32_t first = e.firstChild;
  if (first == 0) return;
  const uint32_t parent = e.parent;
  const uint32_t last = doc_.Rec(first).prevSibling;
  for (uint32_t c = first; c != 0; c = doc_.Rec(c).nextSibling) doc_.Rec(c).parent = parent;
  doc_.Rec(first).flagsAndLevel &= ~kElemFirstChild;
  doc_.Rec(element).firstChild = 0;
  doc_.Rec(element).nextSibling = first;
  doc_.Rec(first).prevSibling = element;
  doc_.Rec(doc_.Rec(parent).firstChild).prevSibling = last;
}

// Gives up the open elements from stack position `from` inward. Outermost first, so
// that every child moves once, straight to where it ends up; the events come innermost
// first.
void XmlParser::UnendFrom(size_t from, uint32_t offset2) {
  // The events loop runs innermost first. The moving loop runs outermost first, so a grandchild
  // reaches its final parent directly instead of moving twice.
  if (from >= open_.size()) return;
  for (size_t i = open_.size(); i-- > from;) {
    XmlElementRecord& r = doc_.Rec(open_[i].index);
    r.flagsAndLevel |= kElemUnended;
    // A given-up element keeps only its start tag: its length shrinks to the start tag, and its
    // end tag length becomes 0.
    r.SetTagLengths(r.StartTagLength(), 0);
    r.length = r.StartTagLength();
    std::u16string name(open_[i].name);
    XmlDoc::AppendResult(doc_.Events(), u"unended_start_tag", 0, &name, static_cast<int>(r.start),
                         static_cast<int>(offset2));
  }
  Root().flagsAndLevel |= kElemNotWellFormed;
  for (size_t i = from; i < open_.size(); ++i) MoveChildrenUp(open_[i].index);
  open_.resize(from);
}

// Indexes tokens until end of text, attaching new elements under `parent` when nothing is open.
// Returns the first record created, or 0 when none was.
uint32_t XmlParser::ParseElements(uint32_t parent) {
  uint32_t firstCreated = 0;
  const std::u16string_view text = doc_.doc_;
  for (;;) {
    XmlNode node = tokens_.Next();
    if (node.type == kNodeEndOfText) break;
    // New elements attach to the innermost open element, or to `parent` when the stack is empty.
    const uint32_t current = open_.empty() ? parent : open_.back().index;
    if (node.type == kNodeError) {
      Root().flagsAndLevel |= kElemNotWellFormed;
      doc_.Rec(current).flagsAndLevel |= kElemSyntaxError;
      continue;
    }
    if (node.type == kNodeElement) {
      if (node.length > kMaxStartTagUnits || open_.size() >= kMaxNestingLevel) {
        // Beyond what a record can hold: not indexed, and the document is not well-formed.
        Root().flagsAndLevel |= kElemNotWellFormed;
        doc_.Rec(current).flagsAndLevel |= kElemSyntaxError;
        continue;
      }
      // Records are handed out in document order, so every element gets a higher index than the
      // element it was opened under.
      const uint32_t index = doc_.NewRecord();
      XmlElementRecord& r = doc_.Rec(index);
      r = XmlElementRecord{};
      r.start = node.start;
      r.SetTagLengths(node.length, 0);
      r.length = node.length;
      Link(current, index);
      if (firstCreated == 0) firstCreated = index;
      // Names start after "<" here and after "</" for end tags. Empty elements ("<a/>") are never
      // pushed, since no end tag will close them.
      if (!node.emptyElement) open_.push_back({index, XmlElementName(text, node.start + 1)});
      continue;
    }
    if (node.type == kNodeEndTag) {
      const std::u16string_view name = XmlElementName(text, node.start + 2);
      size_t found = open_.size();
      // Searches from the innermost open element outward. When nothing matches, the post-decrement
      // leaves `found` at size_t(-1), which the test below checks.
      while (found-- > 0) {
        if (doc_.NamesEqual(open_[found].name, name)) break;
      }
      // An end tag matching no open element, or too long to store, is recorded as lone_end_tag and
      // left out of the index. The open elements stay as they are.
      if (found == static_cast<size_t>(-1) || node.length > kMaxEndTagUnits) {
        std::u16string lone(name);
        XmlDoc::AppendResult(doc_.Events(), u"lone_end_tag", 0, &lone, static_cast<int>(node.start));
        Root().flagsAndLevel |= kElemNotWellFormed;
        continue;
      }
      // Elements opened inside the matched one and never closed are given up before it closes;
      // offset2 points just past the end tag's "<".
      UnendFrom(found + 1, node.start + 1);
      XmlElementRecord& r = doc_.Rec(open_[found].index);
      r.length = node.start + node.length - r.start;
      r.SetTagLengths(r.StartTagLength(), node.length);
      open_.resize(found);
    }
  }
  // Whatever is still open at the end of the text is given up, with offset2 at the text's end.
  UnendFrom(0, static_cast<uint32_t>(text.size()));
  // Levels once the structure is final: a parent always has a lower index than its
  // children, so one pass in index order does.
  const uint32_t base = parent == 0 ? 0 : doc_.Rec(parent).Level() + 1;
  if (firstCreated != 0) {
    // Works because MoveChildrenUp only gives a child its grandparent as parent, and that index is
    // lower still, so each parent's level is set before its children.
    for (uint32_t i = firstCreated; i < doc_.nextFree_; ++i) {
      XmlElementRecord& r = doc_.Rec(i);
      r.SetLevel(r.parent == parent ? base : doc_.Rec(r.parent).Level() + 1);
    }
  }
  return firstCreated;
}

// Both constructors index an empty document, so record 0 and its page exist before any other call.
XmlDoc::XmlDoc() { SetDocument(nullptr); }

XmlDoc::XmlDoc(Quiet) : recordResults_(false) { SetDocument(nullptr); }

XmlDoc::~XmlDoc() = default;

// Index 70000 lands on page 1, slot 4464. Records never move, because pages are separate vectors
// that are only appended to or resized within their 65536 slots.
XmlElementRecord& XmlDoc::Rec(uint32_t index) { return pages_[index >> 16][index & 0xFFFF]; }

const XmlElementRecord& XmlDoc::Record(uint32_t index) const { return pages_[index >> 16][index & 0xFFFF]; }

// Fills the last page up to 65536 records before starting a new one; capacity_ counts records
// across all pages.
void XmlDoc::EnsureCapacity(uint32_t records) {
  while (capacity_ < records) {
    if (pages_.empty() || pages_.back().size() == kRecordsPerPage) pages_.emplace_back();
    auto& page = pages_.back();
    const size_t room = kRecordsPerPage - page.size();
    const size_t add = std::min<size_t>(room, records - capacity_);
    page.resize(page.size() + add);
    capacity_ += static_cast<uint32_t>(add);
  }
}

uint32_t XmlDoc::NewRecord() {
  // Grows by half plus one: a capacity of 8 becomes 13 and then 20.
  if (nextFree_ >= capacity_) EnsureCapacity(capacity_ + capacity_ / 2 + 1);
  return nextFree_++;
}

// Drops every page. ParseDocument rebuilds at least 8 records straight after, so record 0 always
// exists again.
void XmlDoc::ReleaseIndex() {
  pages_.clear();
  capacity_ = 0;
  nextFree_ = 0;
}

// Back to the top level with no current element, so the next FindElement starts at the first
// top-level element.
void XmlDoc::ResetPosition() {
  parent_ = current_ = child_ = 0;
  nodeType_ = 0;
  nodeOffset_ = nodeLength_ = 0;
}

// With kXmlIgnoreCase, only ASCII letters compare without case.
bool XmlDoc::NamesEqual(std::u16string_view a, std::u16string_view b) const {
  if (a.size() != b.size()) return false;
  if (!(flags_ & kXmlIgnoreCase)) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// The offset is that of the element's "<".
std::u16string_view XmlDoc::NameAt(uint32_t offset) const { return XmlElementName(doc_, offset + 1); }

bool XmlDoc::SetDocument(const char16_t* text) {
  return SetDocument(text ? std::u16string_view(text) : std::u16string_view());
}

bool XmlDoc::SetDocument(std::u16string_view text) {
  // A document opened for file reading or writing is not replaced. Text over the cap is treated as
  // empty rather than cut.
  if (flags_ & (kXmlReadFile | kXmlWriteFile)) return false;
  if (text.size() > kMaxDocumentUnits) text = {};
  doc_.assign(text);
  if (doc_.empty()) ReleaseIndex();
  result_.clear();
  return ParseDocument();
}

bool XmlDoc::ParseDocument() {
  if (flags_ & kXmlWriteFile) return true;
  ResetPosition();
  saved_.clear();
  // Starts with one record per 64 characters plus 8: a 6400-unit document reserves 108 records.
  // NewRecord grows the index beyond that.
  EnsureCapacity(static_cast<uint32_t>(doc_.size() / 64 + 8));
  // Record 0 stands for the whole document. Its children are the top-level elements, and it
  // carries the not-well-formed flag.
  Rec(0) = XmlElementRecord{};
  nextFree_ = 1;
  if (!doc_.empty()) XmlParser(*this).ParseElements(0);
  XmlElementRecord& root = Rec(0);
  root.length = static_cast<uint32_t>(doc_.size());
  if (root.firstChild == 0) {
    AppendResult(Events(), u"no_root_element", 0, nullptr, -1);
  } else if (Rec(root.firstChild).nextSibling != 0) {
    AppendResult(Events(), u"root_has_sibling", 0, nullptr, -1);
  }
  ResetPosition();
  const XmlElementRecord& r0 = Rec(0);
  const bool notWellFormed = (r0.flagsAndLevel & kElemNotWellFormed) != 0;
  // In read-file mode only well-formedness counts. Otherwise the document must also have exactly
  // one top-level element, so a result list of several events returns false but is still indexed.
  if (flags_ & kXmlReadFile) return !notWellFormed;
  return r0.firstChild != 0 && Rec(r0.firstChild).nextSibling == 0 && !notWellFormed;
}

namespace {

// A name to search for: an element name, optionally followed by more of a path. Only
// the first segment takes part in the match, but the whole must be well-formed.
bool IsWellFormedPath(std::u16string_view path) {
  // For example, "module[2]/file" and "a/@b" pass. "a[]", "a[1]b", "a//b" and a final "@" with
  // nothing after it fail.
  size_t i = 0;
  const size_t n = path.size();
  for (;;) {
    const size_t nameStart = i;
    while (i < n && path[i] != u'/' && path[i] != u'[' && path[i] != u']') ++i;
    if (i == nameStart) return false;
    if (i < n && path[i] == u'[') {
      const size_t close = path.find(u']', i + 1);
      if (close == std::u16string_view::npos || close == i + 1) return false;
      i = close + 1;
    }
    if (i == n) return true;
    if (path[i] != u'/') return false;
    ++i;
    if (i == n) return true;  // a trailing slash
    if (path[i] == u'@') {
      return i + 1 < n && path.find_first_of(u"/[]", i + 1) == std::u16string_view::npos;
    }
  }
}

}  // namespace

bool XmlDoc::MatchesName(uint32_t element, std::u16string_view name) const {
  const std::u16string_view elementName = NameAt(Record(element).start);
  // `name` may be a longer path, so the element name only has to be its prefix, followed by the
  // end or one of " /=[]". "file" thus matches "file[2]" but not "files".
  if (name.size() < elementName.size()) return false;
  bool exact = !(flags_ & kXmlIgnoreCase);
  for (size_t i = 0; i < elementName.size(); ++i) {
    const char16_t a = elementName[i];
    const char16_t b = name[i];
    if (exact) {
      if (a != b) return false;
    } else {
      if (UpperAscii(a) != UpperAscii(b)) return false;
      // Case folding stops at the first non-ASCII character of the element name; everything after
      // it must match exactly.
      if (a > 127) exact = true;  // once past a non-ASCII character, compare exactly
    }
  }
  if (name.size() == elementName.size()) return true;
  const char16_t after = name[elementName.size()];
  return after == u' ' || after == u'/' || after == u'=' || after == u'[' || after == u']';
}

bool XmlDoc::FindElement(std::u16string_view name) {
  // False while only record 0 exists, so an empty document never matches. Paths starting with "/"
  // are refused.
  if ((flags_ & kXmlWriteFile) || nextFree_ <= 1) return false;
  if (!name.empty()) {
    if (name[0] == u'/') return false;
    if (!IsWellFormedPath(name)) return false;
  }
  // Searching resumes after the current element, so repeated calls step through same-named
  // siblings in order. With no current element it starts at the parent's first child.
  uint32_t i = current_ != 0 ? Record(current_).nextSibling : Record(parent_).firstChild;
  for (; i != 0; i = Record(i).nextSibling) {
    // An empty name matches the next sibling, whatever its name.
    if (name.empty() || MatchesName(i, name)) {
      current_ = i;
      child_ = 0;
      nodeType_ = 0;
      nodeOffset_ = nodeLength_ = 0;
      return true;
    }
  }
  return false;
}

bool XmlDoc::EnterElement() {
  if (current_ == 0) return false;
  parent_ = current_;
  // The former child position becomes current: after a fresh FindElement it is 0, so the next
  // FindElement scans the entered element's children from the first.
  current_ = child_;
  child_ = 0;
  nodeType_ = 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

bool XmlDoc::LeaveElement() {
  if (parent_ == 0) return false;
  // The element just left becomes the child position, so EnterElement returns to it.
  child_ = current_;
  current_ = parent_;
  parent_ = Record(parent_).parent;
  nodeType_ = 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

std::u16string XmlDoc::GetTagName() const {
  if (current_ == 0) return {};
  return std::u16string(NameAt(Record(current_).start));
}

std::u16string XmlDoc::GetText() const {
  if (current_ == 0) return {};
  const XmlElementRecord& r = Record(current_);
  // Text is given only for an element with an end tag and no child elements; "<a/>" and mixed
  // content give "".
  if (r.EndTagLength() == 0 || r.firstChild != 0) return {};
  const uint32_t from = r.start + r.StartTagLength();
  const uint32_t to = r.start + r.length - r.EndTagLength();
  if (to <= from) return {};
  const std::u16string_view content(doc_.data() + from, to - from);
  // Without markup, the whole content is decoded at once. Otherwise text pieces are decoded one by
  // one, CDATA keeps its raw content, and comments and processing instructions are dropped.
  if (content.find(u'<') == std::u16string_view::npos) return DecodeText(content, flags_);
  std::u16string out;
  XmlTokenizer tokens(content, nullptr);
  for (XmlNode node = tokens.Next(); node.type != kNodeEndOfText; node = tokens.Next()) {
    const std::u16string_view piece = content.substr(node.start, node.length);
    if (node.type == kNodeText) {
      out += DecodeText(piece, flags_);
    } else if (node.type == kNodeCdata && piece.size() >= 12) {
      // Strips the 9 units of "<![CDATA[" and the 3 of "]]>".
      out += piece.substr(9, piece.size() - 12);
    }
  }
  return out;
}

std::u16string XmlDoc::GetAttribute(std::u16string_view name) const {
  if (current_ == 0) return {};
  const XmlElementRecord& r = Record(current_);
  const std::u16string_view tag(doc_.data() + r.start, r.StartTagLength());
  for (const XmlAttribute& a : XmlStartTagAttributes(tag)) {
    if (NamesEqual(tag.substr(a.nameStart, a.nameLength), name)) {
      // Attribute values are decoded with flags 0, so they are never trimmed or collapsed.
      return DecodeText(tag.substr(a.valueStart, a.valueLength), 0);
    }
  }
  return {};
}

bool XmlDoc::SavePosition(std::u16string_view name) {
  // A name already saved is overwritten.
  saved_[std::u16string(name)] = Saved{parent_, current_, child_};
  return true;
}

bool XmlDoc::RestorePosition(std::u16string_view name) {
  auto it = saved_.find(std::u16string(name));
  if (it == saved_.end()) return false;
  const Saved& s = it->second;
  // Refuses a position whose records have been handed back since it was saved, for instance after
  // the document was set again.
  if (s.parent >= nextFree_ || s.current >= nextFree_ || s.child >= nextFree_) return false;
  parent_ = s.parent;
  current_ = s.current;
  child_ = s.child;
  nodeType_ = 0;
  nodeOffset_ = nodeLength_ = 0;
  return true;
}

std::u16string XmlDoc::DecodeText(std::u16string_view text, uint32_t flags) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c == u'&') {
      // At most nine characters before ";", none of them beyond ASCII.
      size_t k = 1;
      // k reaches at most 10, so the name between "&" and ";" is at most nine characters.
      for (; k <= 10 && i + k < text.size(); ++k) {
        if (text[i + k] == u';' || text[i + k] > 127) break;
      }
      if (k <= 10 && i + k < text.size() && text[i + k] == u';') {
        // A name that resolves to nothing, or resolves to 0 as "&#0;" does, is copied as written,
        // "&" included.
        if (uint32_t cp = ResolveReference(text.substr(i + 1, k - 1))) {
          AppendCodePoint(&out, cp);
          i += k + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return TrimAndCollapse(std::move(out), flags);
}

std::u16string XmlDoc::EncodeText(std::u16string_view text, uint32_t flags) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'&':
        // With kEncodeKeepReferences, an existing reference such as "&lt;" is kept instead of
        // becoming "&amp;lt;".
        if ((flags & kEncodeKeepReferences) && StartsReference(text, i)) {
          out.push_back(c);
        } else {
          out += u"&amp;";
        }
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        // Quotes are escaped only inside attribute values; element text keeps them literally.
        out += (flags & kEncodeAttribute) ? u"&quot;" : u"\"";
        break;
      case u'\'':
        out += (flags & kEncodeAttribute) ? u"&apos;" : u"'";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void XmlDoc::AppendResult(std::u16string* result, std::u16string_view name, uint32_t flags,
                          const std::u16string* text, int number, int number2) {
  // Once the result text reaches the limit, later events are dropped.
  if (!result || result->size() >= kResultTextLimit) return;
  // The scratch document records no events of its own, so parsing the result list never adds to a
  // result list.
  XmlDoc events{Quiet{}};
  events.SetDocument(*result);
  uint32_t target = 0;
  if (flags & kResultModify) {
    // With kResultModify, the first top-level element of that name gets the attributes; otherwise,
    // or when none exists, a new element is added.
    if (events.FindElement(name)) target = events.CurrentElement();
  }
  if (target == 0) {
    events.ResetPosition();
    // Steps to the last top-level element so that AddElement appends the new event after it.
    while (events.FindElement(u"")) {
    }
    if (!events.AddElement(name, u"", kAddNoLineBreaks)) return;
    target = events.CurrentElement();
  }
  if (text) {
    // The text goes into exactly one attribute: "type" first, then "encoding", then "msg", then
    // "tagname". A number of -1 means no number.
    const char16_t* attribute = (flags & kResultType)       ? u"type"
                                : (flags & kResultEncoding) ? u"encoding"
                                : (flags & kResultMsg)      ? u"msg"
                                                            : u"tagname";
    events.SetAttribute(target, attribute, *text);
  }
  if (number != -1) {
    const char16_t* attribute = (flags & kResultN)       ? u"n"
                                : (flags & kResultCount)  ? u"count"
                                : (flags & kResultLength) ? u"length"
                                                          : u"offset";
    events.SetAttribute(target, attribute, number);
  }
  if (number2 != -1) events.SetAttribute(target, u"offset2", number2);
  *result = events.Document();
}

void XmlDoc::ShiftIndex(uint32_t offset, uint32_t oldLength, uint32_t newLength) {
  const int64_t delta = static_cast<int64_t>(newLength) - static_cast<int64_t>(oldLength);
  for (uint32_t i = 1; i < nextFree_; ++i) {
    XmlElementRecord& r = Rec(i);
    // Records starting at or after the replaced range move by the size difference. Records that
    // start before it and reach past its start enclose the edit and change length instead.
    if (r.start >= offset + oldLength) {
      r.start = static_cast<uint32_t>(r.start + delta);
    } else if (r.start + r.length > offset) {
      r.length = static_cast<uint32_t>(r.length + delta);
    }
  }
  // Record 0's length always follows the document length.
  if (nextFree_ > 0) Rec(0).length = static_cast<uint32_t>(doc_.size());
}

bool XmlDoc::ReplaceText(uint32_t offset, uint32_t length, std::u16string_view text) {
  // Written as length > size - offset so that offset + length cannot overflow.
  if (offset > doc_.size() || length > doc_.size() - offset) return false;
  const size_t needed = doc_.size() - length + text.size();
  if (needed > kMaxDocumentUnits) return false;
  // Reserves half again plus 128 units, so a run of small edits does not reallocate each time.
  if (needed > doc_.capacity()) doc_.reserve(needed + needed / 2 + 128);
  doc_.replace(offset, length, text);
  ShiftIndex(offset, length, static_cast<uint32_t>(text.size()));
  return true;
}

bool XmlDoc::AddElement(std::u16string_view name, std::u16string_view text, uint32_t flags) {
  if ((flags_ & (kXmlReadFile | kXmlWriteFile)) || name.empty()) return false;
  const uint32_t parent = parent_;
  uint32_t offset = 0;
  // With a current element, the new one goes right after it. At the top level with none, it goes
  // at the document's end. Inside a parent, it goes before the parent's end tag as its last child.
  uint32_t after = current_;  // the new element follows it; 0: last child of the parent
  if (current_ != 0) {
    offset = Record(current_).start + Record(current_).length;
  } else if (parent == 0) {
    offset = static_cast<uint32_t>(doc_.size());
  } else {
    // Copied, since ReplaceText below changes the record; the copy is refreshed after the edit.
    XmlElementRecord p = Record(parent);
    if (p.EndTagLength() == 0) {
      // An empty parent gets an end tag: "<p/>" becomes "<p></p>".
      const std::u16string_view pname = NameAt(p.start);
      std::u16string tail = u"></";
      tail += pname;
      tail += u">";
      const uint32_t slash = p.start + p.StartTagLength() - 2;
      if (doc_.compare(slash, 2, u"/>") != 0) return false;
      if (!ReplaceText(slash, 2, tail)) return false;
      // "<p/>" (start tag 4) becomes "<p>" (3) plus "</p>" (name length 1 + 3 = 4).
      Rec(parent).SetTagLengths(p.StartTagLength() - 1, static_cast<uint32_t>(pname.size() + 3));
      Rec(parent).flagsAndLevel &= ~kElemUnended;
      p = Record(parent);
    }
    offset = p.start + p.length - p.EndTagLength();
    if (p.firstChild != 0) after = Record(p.firstChild).prevSibling;
  }
  std::u16string element;
  if (!(flags & kAddNoLineBreaks)) element = u"\r\n";
  const uint32_t elementStart = offset + static_cast<uint32_t>(element.size());
  element += u"<";
  element += name;
  uint32_t startTag;
  uint32_t endTag = 0;
  if (text.empty()) {
    element += (flags & kAddExtraBlank) ? u" />" : u"/>";
    startTag = static_cast<uint32_t>(element.size()) - (elementStart - offset);
  } else {
    element += u">";
    startTag = static_cast<uint32_t>(element.size()) - (elementStart - offset);
    element += EncodeText(text, 0);
    element += u"</";
    element += name;
    element += u">";
    endTag = static_cast<uint32_t>(name.size() + 3);
  }
  // Tag lengths must fit their packed fields; the check comes before any text is changed.
  if (startTag > kMaxStartTagUnits || endTag > kMaxEndTagUnits) return false;
  const uint32_t length = static_cast<uint32_t>(element.size()) - (elementStart - offset);
  if (!ReplaceText(offset, 0, element)) return false;

  const uint32_t index = NewRecord();
  XmlElementRecord& r = Rec(index);
  r = XmlElementRecord{};
  r.start = elementStart;
  r.length = length;
  r.SetTagLengths(startTag, endTag);
  r.SetLevel(parent == 0 ? 0 : Record(parent).Level() + 1);
  r.parent = parent;
  XmlElementRecord& p = Rec(parent);
  if (p.firstChild == 0) {
    p.firstChild = index;
    Rec(index).prevSibling = index;
    Rec(index).flagsAndLevel |= kElemFirstChild;
  } else {
    // `after` is 0 only when the parent had no children at the time; if it has children now, the
    // new element goes after the last one.
    if (after == 0) after = Record(p.firstChild).prevSibling;
    const uint32_t next = Record(after).nextSibling;
    Rec(index).prevSibling = after;
    Rec(index).nextSibling = next;
    Rec(after).nextSibling = index;
    if (next != 0) {
      Rec(next).prevSibling = index;
    } else {
      // The new element is last, so the first child's back link moves to it.
      Rec(Record(parent).firstChild).prevSibling = index;
    }
  }
  current_ = index;
  child_ = 0;
  return true;
}

bool XmlDoc::SetAttribute(uint32_t element, std::u16string_view name, std::u16string_view value) {
  if (element == 0 || element >= nextFree_ || name.empty()) return false;
  // Copied because ReplaceText shifts the live record.
  XmlElementRecord r = Record(element);
  const std::u16string_view tag(doc_.data() + r.start, r.StartTagLength());
  std::u16string quoted = u"\"";
  quoted += EncodeText(value, kEncodeAttribute);
  quoted += u"\"";
  uint32_t offset;
  uint32_t oldLength;
  std::u16string replacement;
  bool found = false;
  for (const XmlAttribute& a : XmlStartTagAttributes(tag)) {
    if (NamesEqual(tag.substr(a.nameStart, a.nameLength), name)) {
      // An existing value is replaced together with its quotes. A bare attribute name gets "=" and
      // the quoted value appended right after it.
      offset = r.start + a.valueStart - (a.quoted ? 1 : 0);
      oldLength = a.valueLength + (a.quoted ? 2 : 0);
      if (!a.hasValue) {
        offset = r.start + a.nameStart + a.nameLength;
        oldLength = 0;
        replacement = u"=";
      }
      replacement += quoted;
      found = true;
      break;
    }
  }
  if (!found) {
    // Before the tag's end: "/>" of an empty element, else ">".
    const bool empty = tag.size() >= 2 && tag.substr(tag.size() - 2) == u"/>" && r.EndTagLength() == 0;
    offset = r.start + static_cast<uint32_t>(tag.size()) - (empty ? 2 : 1);
    oldLength = 0;
    replacement = u" ";
    replacement += name;
    replacement += u"=";
    replacement += quoted;
  }
  const uint32_t newStartTag = r.StartTagLength() - oldLength + static_cast<uint32_t>(replacement.size());
  if (newStartTag > kMaxStartTagUnits) return false;
  if (!ReplaceText(offset, oldLength, replacement)) return false;
  Rec(element).SetTagLengths(newStartTag, r.EndTagLength());
  return true;
}

bool XmlDoc::SetAttribute(uint32_t element, std::u16string_view name, int value) {
  // to_string yields ASCII only, so widening each char to char16_t is exact.
  const std::string digits = std::to_string(value);
  return SetAttribute(element, name, std::u16string(digits.begin(), digits.end()));
}

std::u16string XmlDoc::WrapCdata(std::u16string_view text) {
  std::u16string out = u"<![CDATA[";
  size_t from = 0;
  // Each "]]>" is split across two sections: "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>".
  for (size_t at = text.find(u"]]>"); at != std::u16string_view::npos; at = text.find(u"]]>", from)) {
    out += text.substr(from, at - from);
    out += u"]]]]><![CDATA[>";
    from = at + 3;
  }
  out += text.substr(from);
  out += u"]]>";
  return out;
}
