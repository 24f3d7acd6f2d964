/*
 * Exercises XmlDoc, which indexes a UTF-16 document into element records and keeps a cursor over
 * them. Record 0 is the document root, and its firstChild is the top element. Each record holds a
 * start offset, a length, start- and end-tag lengths, parent and sibling links, a level and flags.
 * FindElement searches forward among the current element's siblings, EnterElement steps down to
 * its children and LeaveElement returns to the entered element, so a successful search must
 * precede each Enter. Further tests cover reference decoding and encoding, the result log
 * SetDocument fills for malformed input, edits that keep the index equal to a fresh parse, and
 * named saved positions.
 */
#include "updater/xml_doc.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

// Turns UTF-8 literals into the UTF-16 text XmlDoc works on; N converts back so that traces and
// comparisons read as narrow strings.
std::u16string U(std::string_view s) { return platform::Utf8ToUtf16(s); }
std::string N(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

// With no document, every move fails and the text is empty.
TEST(XmlDoc, ANewDocumentIsEmptyAndHasNoElements) {
  XmlDoc doc;
  EXPECT_TRUE(doc.Document().empty());
  EXPECT_FALSE(doc.FindElement(u""));
  EXPECT_FALSE(doc.EnterElement());
  EXPECT_FALSE(doc.LeaveElement());
  EXPECT_EQ(doc.GetText(), u"");
}

TEST(XmlDoc, NavigatesIntoAndOutOfElementsByName) {
  XmlDoc doc;
  ASSERT_TRUE(doc.SetDocument(
      u"<Modules><Module><ModuleName>a</ModuleName></Module><Module/></Modules>"));
  // A fresh cursor searches the top level only.
  EXPECT_FALSE(doc.FindElement(u"Module")) << "Module is not at the top level";
  ASSERT_TRUE(doc.FindElement(u"Modules"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"Module"));
  // Record index of the current element, compared again after leaving.
  const uint32_t first = doc.CurrentElement();
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"ModuleName"));
  EXPECT_EQ(doc.GetText(), u"a");
  // Leaving returns to the element that was entered, not past it.
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.CurrentElement(), first);
  ASSERT_TRUE(doc.FindElement(u"Module"));
  EXPECT_EQ(doc.GetText(), u"") << "the empty second Module";
  // With no further Module sibling, the search fails.
  EXPECT_FALSE(doc.FindElement(u"Module")) << "a third search fails";
  EXPECT_EQ(doc.GetTagName(), u"Module") << "a failed search leaves the position";
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetTagName(), u"Modules");
  // Leaving from the top level fails.
  EXPECT_FALSE(doc.LeaveElement());
}

// Searches run forward from the current sibling, so siblings already passed are not found again.
TEST(XmlDoc, ChildrenAreFoundInOrderEachSearchStartingAfterTheLast) {
  XmlDoc doc;
  ASSERT_TRUE(doc.SetDocument(u"<m><a>1</a><x/><b>2</b><a>3</a></m>"));
  ASSERT_TRUE(doc.FindElement(u"m"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"b"));
  EXPECT_EQ(doc.GetText(), u"2");
  ASSERT_TRUE(doc.FindElement(u"a"));
  EXPECT_EQ(doc.GetText(), u"3") << "the a before b is not found again";
  EXPECT_FALSE(doc.FindElement(u"b"));
}

TEST(XmlDoc, NamesAreComparedExactlyUnlessTheDocumentIgnoresCase) {
  // Per the table, the first name in the search must match the tag exactly. A well-formed suffix,
  // such as a predicate, a child step, an attribute step or a space-separated word, still matches.
  // An empty search matches any element. A leading slash or a broken suffix fails.
  struct Case {
    const char16_t* search;
    uint32_t flags;
    bool found;
  } cases[] = {
      {u"Module", 0, true},
      {u"module", 0, false},
      {u"MODULE", 0, false},
      {u"Modul", 0, false},
      {u"Modules", 0, false},
      {u"module", kXmlIgnoreCase, true},
      {u"MODULE", kXmlIgnoreCase, true},
      {u"Module[1]", 0, true},
      {u"Module[@id='1']", 0, true},
      {u"Module/ModuleName", 0, true},
      {u"Module/", 0, true},
      {u"Module/@id", 0, true},
      {u"Module x", 0, true},
      {u"", 0, true},
      {u"/Module", 0, false},
      {u"//Module", 0, false},
      {u"Module[1", 0, false},
      {u"Module[]", 0, false},
      {u"Module//x", 0, false},
      {u"Module/@", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.search));
    XmlDoc doc;
    doc.SetFlags(c.flags);
    ASSERT_TRUE(doc.SetDocument(u"<Module id=\"1\"><ModuleName/></Module>"));
    EXPECT_EQ(doc.FindElement(c.search), c.found);
  }
}

TEST(XmlDoc, IgnoringCaseStopsAtTheFirstNonAsciiCharacter) {
  XmlDoc doc;
  doc.SetFlags(kXmlIgnoreCase);
  // The tag is A, é, b, so case folding applies to the first letter only.
  ASSERT_TRUE(doc.SetDocument(u"<r><A\u00e9b/></r>"));
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_TRUE(doc.FindElement(u"a\u00e9b"));
  // Returns the cursor to the top so the same path can be walked again.
  doc.ResetPosition();
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_FALSE(doc.FindElement(u"a\u00e9B")) << "letters after the accented one compare exactly";
}

TEST(XmlDoc, ReferencesAreDecoded) {
  // Numeric references decode in decimal or hex (x or X); eight digits decode, nine do not. Zero,
  // surrogates and codes beyond the Unicode range stay as written, as do unknown or unterminated
  // names and bare ampersands. Named references fall back to a case-insensitive match, so &AMP;
  // gives & and &AGRAVE; gives the lowercase letter.
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"&#x41;&#66;&amp;", "AB&"},
      {"&bogus;", "&bogus;"},
      {"&amp", "&amp"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;", "&#0;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#12a;", "&#12a;"},
      {"&#X41;", "A"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&AMP;", "&"},
      {"&Agrave;&agrave;&AGRAVE;", "\xC3\x80\xC3\xA0\xC3\xA0"},
      {"&thetasym;", "\xCF\x91"},
      {"&abcdefghij;", "&abcdefghij;"},
      {"&#00000065;", "A"},
      {"&#000000065;", "&#000000065;"},
      {"&\xC3\xA9;", "&\xC3\xA9;"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
      {"trailing &", "trailing &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Flags 0 decode references and keep the whitespace.
    EXPECT_EQ(N(XmlDoc::DecodeText(U(c.text), 0)), c.decoded);
  }
}

TEST(XmlDoc, TextCanBeTrimmedAndCollapsed) {
  // Trimming strips both ends. Collapsing also trims and turns each inner run of whitespace into
  // one space. All-blank text trims to empty.
  EXPECT_EQ(XmlDoc::DecodeText(u" \t a \r\n b  ", 0), u" \t a \r\n b  ");
  EXPECT_EQ(XmlDoc::DecodeText(u" \t a \r\n b  ", kXmlTrimText), u"a \r\n b");
  EXPECT_EQ(XmlDoc::DecodeText(u" \t a \r\n b  ", kXmlCollapseWhitespace), u"a b");
  EXPECT_EQ(XmlDoc::DecodeText(u"   ", kXmlTrimText), u"");
}

TEST(XmlDoc, ElementTextJoinsTextRunsAndCdataAndDropsTheRest) {
  // Text runs and CDATA contents are joined in order, and CDATA contents are not decoded. Comments
  // and processing instructions are dropped. Any child element makes the text empty.
  struct Case {
    const char16_t* doc;
    const char16_t* text;
    uint32_t flags;
  } cases[] = {
      {u"<a> x <!--c--> y </a>", u" x  y ", 0},
      {u"<a>  </a>", u"  ", 0},
      {u"<a><![CDATA[<b>]]></a>", u"<b>", 0},
      {u"<a>1<![CDATA[&amp;]]>&amp;<?pi x?>2</a>", u"1&amp;&2", 0},
      {u"<a>\n  <!-- only a comment -->\n</a>", u"", 0},
      {u"<a>  x  y  </a>", u"x  y", kXmlTrimText},
      {u"<a>  x \n y  </a>", u"x y", kXmlCollapseWhitespace},
      {u"<a>x<b/>y</a>", u"", 0},
      {u"<a/>", u"", 0},
      {u"<a></a>", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.doc));
    XmlDoc doc;
    doc.SetFlags(c.flags);
    doc.SetDocument(c.doc);
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_EQ(doc.GetText(), c.text);
  }
}

TEST(XmlDoc, MalformedDocumentsAreIndexedAsFarAsTheyGoAndRecorded) {
  // Each problem becomes an empty element in Result, with UTF-16 offsets. offset is where the tag
  // starts; offset2 is where the missing end was noticed, e.g. 7 for the </a> in <a><b></a>, and
  // 6, the end of the document, for <a><b>. Quoted attribute values may hold < and >.
  struct Case {
    const char* doc;
    bool wellFormed;
    const char* result;
  } cases[] = {
      {"<a/>", true, ""},
      {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ENTITY e \"x\"><!-- <b> -->]>\r\n<a/>", true, ""},
      {"<a><b></a>", false, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
      {"<a><b>", false,
       "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"6\"/>"
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/>"
       "<root_has_sibling/>"},
      {"<a></b></a>", false, "<lone_end_tag tagname=\"b\" offset=\"3\"/>"},
      {"<a/><b/>", false, "<root_has_sibling/>"},
      {"", false, "<no_root_element/>"},
      {"just text", false, "<no_root_element/>"},
      {"<a><1/></a>", false, "<first_tag_syntax offset=\"3\"/>"},
      {"<a><!x></a>", false, "<exclamation_tag_syntax offset=\"3\"/>"},
      {"<a><!-x></a>", false, "<comment_tag_syntax offset=\"3\"/>"},
      {"<a><![x></a>", false, "<cdata_section_syntax offset=\"3\"/>"},
      {"<!DOCTYPE a [<!Zed>]><a/>", false, "<doctype_tag_syntax offset=\"0\"/>"},
      {"<a>x</a", false,
       "<unterminated_tag_syntax type=\"end_tag\" offset=\"4\"/>"
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"7\"/>"},
      {"<a/><b", false,
       "<unterminated_tag_syntax type=\"start_tag\" offset=\"4\"/>"},
      {"<a/><!-- x", false, "<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>"},
      {"<a/><![CDATA[x", false, "<unterminated_tag_syntax type=\"cdata_section\" offset=\"4\"/>"},
      {"<a/><?pi", false, "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"4\"/>"},
      {"<!DOCTYPE a <!-- >", false,
       "<unterminated_tag_syntax type=\"document_type\" offset=\"0\"/><no_root_element/>"},
      {"<a/><", false, "<unterminated_tag_syntax type=\"tag\" offset=\"4\"/>"},
      {"<a title='x > y'/>", true, ""},
      {"<a href=x/>text</a>", true, ""},
      {"<a b=\"<c>\"></a>", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    XmlDoc doc;
    EXPECT_EQ(doc.SetDocument(U(c.doc)), c.wellFormed);
    // Well-formed documents leave Result empty.
    EXPECT_EQ(N(doc.Result()), c.result);
  }
}

// An unended b is cut back to its 3-unit start tag with no children. c and d become its following
// siblings under a, and the root record is flagged.
TEST(XmlDoc, AnUnendedElementBecomesEmptyAndItsChildrenFollowIt) {
  XmlDoc doc;
  EXPECT_FALSE(doc.SetDocument(u"<a><b><c>t</c><d/></a>"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  const XmlElementRecord a = doc.Record(doc.CurrentElement());
  EXPECT_EQ(a.length, 22u) << "a is closed normally";
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"b"));
  const XmlElementRecord b = doc.Record(doc.CurrentElement());
  EXPECT_TRUE(b.flagsAndLevel & kElemUnended);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.firstChild, 0u);
  EXPECT_EQ(b.Level(), 1u);
  ASSERT_TRUE(doc.FindElement(u"c")) << "c now follows b under a";
  EXPECT_EQ(doc.GetText(), u"t");
  EXPECT_EQ(doc.Record(doc.CurrentElement()).Level(), 1u);
  EXPECT_FALSE(doc.Record(doc.CurrentElement()).flagsAndLevel & kElemFirstChild);
  ASSERT_TRUE(doc.FindElement(u"d"));
  EXPECT_TRUE(doc.Record(0).flagsAndLevel & kElemNotWellFormed);
}

TEST(XmlDoc, RecordsLinkParentsChildrenAndSiblings) {
  XmlDoc doc;
  ASSERT_TRUE(doc.SetDocument(u"<r><a/><b>x</b><c/></r>"));
  const XmlElementRecord& root = doc.Record(0);
  // The root and the top element both span all 23 units.
  EXPECT_EQ(root.length, 23u);
  const uint32_t r = root.firstChild;
  ASSERT_NE(r, 0u);
  const XmlElementRecord& rr = doc.Record(r);
  EXPECT_EQ(rr.start, 0u);
  EXPECT_EQ(rr.length, 23u);
  EXPECT_EQ(rr.StartTagLength(), 3u);
  EXPECT_EQ(rr.EndTagLength(), 4u);
  // Children form a chain through nextSibling that ends in 0, and the first child's prevSibling
  // wraps round to the last child.
  const uint32_t a = rr.firstChild;
  const uint32_t b = doc.Record(a).nextSibling;
  const uint32_t c = doc.Record(b).nextSibling;
  EXPECT_EQ(doc.Record(c).nextSibling, 0u);
  EXPECT_EQ(doc.Record(a).prevSibling, c) << "the first child points back at the last";
  EXPECT_EQ(doc.Record(c).prevSibling, b);
  EXPECT_TRUE(doc.Record(a).flagsAndLevel & kElemFirstChild);
  EXPECT_FALSE(doc.Record(b).flagsAndLevel & kElemFirstChild);
  for (uint32_t e : {a, b, c}) {
    EXPECT_EQ(doc.Record(e).parent, r);
    EXPECT_EQ(doc.Record(e).Level(), 1u);
  }
  // b starts at 7, after <r><a/>, and spans the 8 units of <b>x</b>.
  EXPECT_EQ(doc.Record(b).start, 7u);
  EXPECT_EQ(doc.Record(b).length, 8u);
}

TEST(XmlDoc, DeepNestingIsIndexedWithoutRecursionUpToTheLevelLimit) {
  // 1000 levels, exactly the limit, and ten past it.
  for (size_t depth : {size_t{1000}, size_t{kMaxNestingLevel}, size_t{kMaxNestingLevel + 10}}) {
    SCOPED_TRACE(depth);
    std::u16string text;
    for (size_t i = 0; i < depth; ++i) text += u"<e>";
    text += u"deep";
    for (size_t i = 0; i < depth; ++i) text += u"</e>";
    XmlDoc doc;
    const bool wellFormed = doc.SetDocument(text);
    EXPECT_EQ(wellFormed, depth <= kMaxNestingLevel);
    size_t levels = 0;
    while (doc.FindElement(u"e") && doc.EnterElement()) ++levels;
    EXPECT_EQ(levels, std::min<size_t>(depth, kMaxNestingLevel));
    ASSERT_TRUE(doc.LeaveElement());
    // The top element is level 0, so the deepest entered e has a level one less than the number of
    // entries.
    EXPECT_EQ(doc.Record(doc.CurrentElement()).Level(), levels - 1);
    if (depth <= kMaxNestingLevel) {
      EXPECT_EQ(doc.GetText(), u"deep");
    }
  }
}

// 50000 unclosed start tags must be indexed without deep recursion, and each becomes a direct
// child of r at level 1.
TEST(XmlDoc, DeepUnclosedNestingIsFlattened) {
  std::u16string text = u"<r>";
  constexpr size_t kDepth = 50000;
  for (size_t i = 0; i < kDepth; ++i) text += u"<e>";
  text += u"</r>";
  XmlDoc doc;
  EXPECT_FALSE(doc.SetDocument(text));
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.EnterElement());
  size_t siblings = 0;
  while (doc.FindElement(u"e")) {
    ++siblings;
    EXPECT_EQ(doc.Record(doc.CurrentElement()).Level(), 1u);
  }
  EXPECT_EQ(siblings, kDepth);
}

TEST(XmlDoc, HugeAttributesAreReadUpToTheStartTagLimit) {
  // A value of 1<<20 units still fits within the start-tag limit and reads back whole.
  std::u16string value(1 << 20, u'v');
  XmlDoc doc;
  ASSERT_TRUE(doc.SetDocument(u"<a big=\"" + value + u"\">t</a>"));
  ASSERT_TRUE(doc.FindElement(u"a"));
  EXPECT_EQ(doc.GetAttribute(u"big"), value);
  EXPECT_EQ(doc.GetText(), u"t");

  // A value of kMaxStartTagUnits alone pushes the start tag past the limit. a is skipped, its
  // sibling b is still indexed, and the document is reported malformed.
  std::u16string tooLong(kMaxStartTagUnits, u'v');
  EXPECT_FALSE(doc.SetDocument(u"<r><a big=\"" + tooLong + u"\"/><b/></r>"));
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_FALSE(doc.FindElement(u"a")) << "a start tag beyond the record's limit is not indexed";
  EXPECT_TRUE(doc.FindElement(u"b"));
}

TEST(XmlDoc, TheResultListStopsGrowingAtItsLimit) {
  std::u16string result;
  const std::u16string name = u"name";
  // Each lone_end_tag event adds the same text, so 200 of them cross kResultTextLimit.
  for (int i = 0; i < 200; ++i) XmlDoc::AppendResult(&result, u"lone_end_tag", 0, &name, i);
  EXPECT_GE(result.size(), kResultTextLimit);
  EXPECT_LT(result.size(), kResultTextLimit + 50) << "only the event that crossed the limit went past it";
  const std::u16string before = result;
  // Once the limit is reached, any new event is dropped.
  XmlDoc::AppendResult(&result, u"bom", 0, nullptr, -1);
  EXPECT_EQ(result, before);
}

TEST(XmlDoc, ResultEventsCarryTheirAttributesInOrderAndCanBeModified) {
  std::u16string result;
  const std::u16string utf8 = u"UTF-8";
  const std::u16string msg = u"No such file \"x\" & <y>";
  // The length attribute is written before the encoding, whatever the order of the flag bits.
  XmlDoc::AppendResult(&result, u"read", kResultEncoding | kResultLength, nullptr, 12);
  XmlDoc::AppendResult(&result, u"file_error", kResultMsg | kResultN, &msg, 2);
  // kResultModify adds the encoding to the preceding read event instead of appending a new one.
  XmlDoc::AppendResult(&result, u"read", kResultEncoding | kResultModify, &utf8, -1);
  XmlDoc::AppendResult(&result, u"nulls_removed", kResultCount, nullptr, 3);
  EXPECT_EQ(N(result),
            "<read length=\"12\" encoding=\"UTF-8\"/>"
            "<file_error msg=\"No such file &quot;x&quot; &amp; &lt;y&gt;\" n=\"2\"/>"
            "<nulls_removed count=\"3\"/>");
}

TEST(XmlDoc, TextIsEncodedForElementsAndAttributes) {
  // Element mode keeps quotes; attribute mode escapes both kinds. Keep-references leaves
  // well-formed references and escapes any other ampersand. WrapCdata splits every ]]> across two
  // sections so that no section contains it.
  EXPECT_EQ(XmlDoc::EncodeText(u"a<b>&\"'", 0), u"a&lt;b&gt;&amp;\"'");
  EXPECT_EQ(XmlDoc::EncodeText(u"a<b>&\"'", kEncodeAttribute), u"a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(XmlDoc::EncodeText(u"&amp; &#65; &x &; &a-b.c;", kEncodeKeepReferences),
            u"&amp; &#65; &amp;x &amp;; &a-b.c;");
  EXPECT_EQ(XmlDoc::WrapCdata(u"a]]>b]]>"), u"<![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]>");
}

TEST(XmlDoc, EditedDocumentsStayIndexed) {
  XmlDoc doc;
  doc.SetDocument(u"<list><first/></list>");
  ASSERT_TRUE(doc.FindElement(u"list"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"first"));
  // The new element goes after the current one, on a new line, with its text encoded, and the
  // cursor moves to it.
  ASSERT_TRUE(doc.AddElement(u"second", u"a<b", 0));
  ASSERT_TRUE(doc.SetAttribute(doc.CurrentElement(), u"k", u"v\"1"));
  // The integer overload replaces the earlier value of k.
  ASSERT_TRUE(doc.SetAttribute(doc.CurrentElement(), u"k", 42));
  EXPECT_EQ(doc.Document(), u"<list><first/>\r\n<second k=\"42\">a&lt;b</second></list>");
  EXPECT_EQ(doc.GetText(), u"a<b");
  ASSERT_TRUE(doc.LeaveElement());
  // The parent's length grows by the inserted text.
  EXPECT_EQ(doc.Record(doc.CurrentElement()).length, doc.Document().size());

  // The index after editing equals the index of the same text parsed anew.
  XmlDoc fresh;
  // Parses the edited text anew so the two indexes can be compared record by record.
  ASSERT_TRUE(fresh.SetDocument(doc.Document()));
  ASSERT_EQ(fresh.RecordCount(), doc.RecordCount());
  for (uint32_t i = 0; i < doc.RecordCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc.Record(i).start, fresh.Record(i).start);
    EXPECT_EQ(doc.Record(i).length, fresh.Record(i).length);
    EXPECT_EQ(doc.Record(i).tagLengths, fresh.Record(i).tagLengths);
    EXPECT_EQ(doc.Record(i).parent, fresh.Record(i).parent);
    EXPECT_EQ(doc.Record(i).nextSibling, fresh.Record(i).nextSibling);
    EXPECT_EQ(doc.Record(i).prevSibling, fresh.Record(i).prevSibling);
    EXPECT_EQ(doc.Record(i).Level(), fresh.Record(i).Level());
  }
}

TEST(XmlDoc, AddingIntoAnEmptyElementGivesItAnEndTag) {
  XmlDoc doc;
  doc.SetDocument(u"<a/>");
  ASSERT_TRUE(doc.FindElement(u"a"));
  ASSERT_TRUE(doc.EnterElement());
  // These flags drop the line break and put a blank before />. The self-closed a is rewritten with
  // a start tag and an end tag.
  ASSERT_TRUE(doc.AddElement(u"b", u"", kAddNoLineBreaks | kAddExtraBlank));
  EXPECT_EQ(doc.Document(), u"<a><b /></a>");
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.Record(doc.CurrentElement()).EndTagLength(), 4u);
  XmlDoc fresh;
  // The edited text parses as well-formed.
  EXPECT_TRUE(fresh.SetDocument(doc.Document()));
}

TEST(XmlDoc, SavedPositionsComeBack) {
  XmlDoc doc;
  doc.SetDocument(u"<r><a/><b/></r>");
  ASSERT_TRUE(doc.FindElement(u"r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"a"));
  // The position is saved under a name; restoring a name never saved fails.
  doc.SavePosition(u"at-a");
  ASSERT_TRUE(doc.FindElement(u"b"));
  ASSERT_TRUE(doc.RestorePosition(u"at-a"));
  EXPECT_EQ(doc.GetTagName(), u"a");
  EXPECT_FALSE(doc.RestorePosition(u"unknown"));
}

}  // namespace
