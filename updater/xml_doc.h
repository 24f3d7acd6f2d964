#pragma once
// The updater's XML document: the whole document as one UTF-16 text and an index of
// its elements, so that navigating never copies text. An element is known by its
// index; its text is cut out and decoded on request. Malformed markup is indexed as far
// as it goes and recorded in the result list, itself a small XML text of empty
// elements ("<read encoding=\"UTF-8\" length=\"42\"/>...").
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Document flags.
constexpr uint32_t kXmlUtf16Le = 0x1;
constexpr uint32_t kXmlUtf8Bom = 0x4;
constexpr uint32_t kXmlIgnoreCase = 0x8;
constexpr uint32_t kXmlReadFile = 0x10;
constexpr uint32_t kXmlWriteFile = 0x20;
constexpr uint32_t kXmlAppendFile = 0x40;
constexpr uint32_t kXmlUtf16Be = 0x80;
constexpr uint32_t kXmlTrimText = 0x100;
constexpr uint32_t kXmlCollapseWhitespace = 0x200;

// Node types the tokenizer reports.
constexpr int kNodeEndTag = 0;
constexpr int kNodeElement = 1;
constexpr int kNodeText = 2;
constexpr int kNodeWhitespace = 4;
constexpr int kNodeCdata = 8;
constexpr int kNodeProcessingInstruction = 16;
constexpr int kNodeComment = 32;
constexpr int kNodeDocumentType = 64;
constexpr int kNodeError = -1;
constexpr int kNodeEndOfText = -2;

// Flags of an element record (high bits of flagsAndLevel).
constexpr uint32_t kElemReleased = 0x20000;
constexpr uint32_t kElemFirstChild = 0x80000;
constexpr uint32_t kElemUnended = 0x100000;
constexpr uint32_t kElemSyntaxError = 0x200000;
constexpr uint32_t kElemNotWellFormed = 0x800000;  // record 0 only
constexpr uint32_t kElemLevelMask = 0xFFFF;

// Limits set by the packed record fields.
constexpr uint32_t kMaxStartTagUnits = (1u << 22) - 1;
constexpr uint32_t kMaxEndTagUnits = (1u << 10) - 1;
constexpr uint32_t kMaxNestingLevel = 0xFFFF;
constexpr uint32_t kRecordsPerPage = 65536;

// The result text takes events only up to this many characters.
constexpr size_t kResultTextLimit = 1000;

// A file larger than this is not read (a file error, EFBIG). The one file the updater
// reads, its update description, lists a handful of modules in a few kilobytes; 1 MiB
// is hundreds of times that, and no gateway's answer is held whole beyond it.
constexpr size_t kMaxXmlFileBytes = size_t{1} << 20;

// Flags of AppendResult.
constexpr uint32_t kResultCount = 0x1;      // the number is "count"
constexpr uint32_t kResultType = 0x2;       // the text is "type"
constexpr uint32_t kResultN = 0x4;          // the number is "n"
constexpr uint32_t kResultEncoding = 0x8;   // the text is "encoding"
constexpr uint32_t kResultLength = 0x10;    // the number is "length"
constexpr uint32_t kResultModify = 0x20;    // change the first element of the name
constexpr uint32_t kResultMsg = 0x40;       // the text is "msg"

// Flags of EncodeText and DecodeText besides the document flags.
constexpr uint32_t kEncodeAttribute = 0x100;
constexpr uint32_t kEncodeKeepReferences = 0x8;

// Flags of AddElement.
constexpr uint32_t kAddNoLineBreaks = 0x1;
constexpr uint32_t kAddExtraBlank = 0x2;

struct XmlElementRecord {
  uint32_t start = 0;       // offset of the start tag's "<"
  uint32_t length = 0;      // "<" of the start tag to ">" of the end tag
  uint32_t tagLengths = 0;  // start tag in the low 22 bits, end tag in the high 10
  uint32_t flagsAndLevel = 0;
  uint32_t parent = 0;
  uint32_t firstChild = 0;
  uint32_t nextSibling = 0;
  uint32_t prevSibling = 0;  // of the first child: the last child

  uint32_t StartTagLength() const { return tagLengths & kMaxStartTagUnits; }
  uint32_t EndTagLength() const { return tagLengths >> 22; }
  void SetTagLengths(uint32_t startTag, uint32_t endTag) {
    tagLengths = (startTag & kMaxStartTagUnits) | ((endTag & kMaxEndTagUnits) << 22);
  }
  uint32_t Level() const { return flagsAndLevel & kElemLevelMask; }
  void SetLevel(uint32_t level) { flagsAndLevel = (flagsAndLevel & ~kElemLevelMask) | (level & kElemLevelMask); }
};

class XmlDoc {
 public:
  XmlDoc();
  ~XmlDoc();
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  // Reads a whole file in its encoding and indexes it; true when well-formed.
  bool LoadFile(const std::string& fileName);
  // Reads a whole file into UTF-16 text (xml_text_file.cpp). True when it was read;
  // false for a file larger than kMaxXmlFileBytes.
  static bool ReadTextFile(const std::string& fileName, std::u16string* text, std::u16string* result,
                           uint32_t* flags);
  // Replaces the document (nullptr: empty) and indexes it; true when well-formed.
  bool SetDocument(const char16_t* text);
  bool SetDocument(std::u16string_view text);
  bool ParseDocument();

  // Navigation.
  bool FindElement(std::u16string_view name);
  bool EnterElement();
  bool LeaveElement();
  std::u16string GetText() const;
  // The current element's name ("" when none).
  std::u16string GetTagName() const;
  // The value of an attribute of the current element, decoded ("" when absent).
  std::u16string GetAttribute(std::u16string_view name) const;
  void ResetPosition();

  // Named positions.
  bool SavePosition(std::u16string_view name);
  bool RestorePosition(std::u16string_view name);

  // Editing.
  bool AddElement(std::u16string_view name, std::u16string_view text, uint32_t flags);
  bool SetAttribute(uint32_t element, std::u16string_view name, std::u16string_view value);
  bool SetAttribute(uint32_t element, std::u16string_view name, int value);
  static std::u16string WrapCdata(std::u16string_view text);
  bool ReplaceText(uint32_t offset, uint32_t length, std::u16string_view text);

  // Entity handling.
  static std::u16string DecodeText(std::u16string_view text, uint32_t flags);
  static std::u16string EncodeText(std::u16string_view text, uint32_t flags);

  // Adds one event to a result text (see the flags above).
  static void AppendResult(std::u16string* result, std::u16string_view name, uint32_t flags,
                           const std::u16string* text, int number, int number2 = -1);

  // Reading the state.
  const std::u16string& Document() const { return doc_; }
  const std::u16string& Result() const { return result_; }
  uint32_t Flags() const { return flags_; }
  void SetFlags(uint32_t flags) { flags_ = flags; }
  uint32_t ParentElement() const { return parent_; }
  uint32_t CurrentElement() const { return current_; }
  uint32_t CurrentChild() const { return child_; }
  // Records 0 .. RecordCount()-1 have been handed out.
  uint32_t RecordCount() const { return nextFree_; }
  const XmlElementRecord& Record(uint32_t index) const;

 private:
  friend class XmlParser;
  // A document whose parses record no events (the scratch document of AppendResult).
  struct Quiet {};
  explicit XmlDoc(Quiet);
  std::u16string* Events() { return recordResults_ ? &result_ : nullptr; }
  XmlElementRecord& Rec(uint32_t index);
  void EnsureCapacity(uint32_t records);
  uint32_t NewRecord();
  void ReleaseIndex();
  bool NamesEqual(std::u16string_view a, std::u16string_view b) const;
  std::u16string_view NameAt(uint32_t offset) const;
  void ShiftIndex(uint32_t offset, uint32_t oldLength, uint32_t newLength);
  bool MatchesName(uint32_t element, std::u16string_view name) const;

  std::u16string doc_;
  std::u16string result_;
  uint32_t parent_ = 0;
  uint32_t current_ = 0;
  uint32_t child_ = 0;
  int nodeType_ = 0;
  uint32_t nodeOffset_ = 0;
  uint32_t nodeLength_ = 0;
  uint32_t flags_ = 0;
  bool recordResults_ = true;

  std::vector<std::vector<XmlElementRecord>> pages_;
  uint32_t capacity_ = 0;
  uint32_t nextFree_ = 0;
  uint32_t freeChain_ = 0;  // released records, linked through nextSibling

  struct Saved {
    uint32_t parent, current, child;
  };
  std::map<std::u16string, Saved> saved_;
};
