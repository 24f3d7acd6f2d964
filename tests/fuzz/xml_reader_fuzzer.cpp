// Fuzz target of the updater's XML reader: file bytes in any encoding, decoded, indexed
// and walked. Built with libFuzzer under clang, or with the standalone driver beside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/xml_doc.h"
#include "updater/xml_text_file.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every element lies inside the document and inside its parent; walking the whole tree
// by the navigation calls reaches every child and comes back.
void Walk(XmlDoc& doc) {
  const uint32_t size = static_cast<uint32_t>(doc.Document().size());
  size_t steps = 0;
  for (;;) {
    if (doc.FindElement(u"")) {
      const XmlElementRecord& r = doc.Record(doc.CurrentElement());
      Check(r.start < size && r.length <= size - r.start);
      Check(r.StartTagLength() <= r.length);
      if (r.parent != 0) {
        const XmlElementRecord& p = doc.Record(r.parent);
        Check(p.start < r.start && r.start + r.length <= p.start + p.length);
        Check(r.Level() == p.Level() + 1);
      }
      const std::u16string text = doc.GetText();
      Check(XmlDoc::DecodeText(XmlDoc::EncodeText(text, 0), 0) == text);
      (void)doc.GetAttribute(u"id");
      Check(doc.EnterElement());
    } else if (!doc.LeaveElement()) {
      break;
    }
    Check(++steps < 4 * (size_t{doc.RecordCount()} + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string text;
  std::u16string result;
  uint32_t flags = size > 0 && (data[0] & 1) ? kXmlIgnoreCase : 0;
  DecodeXmlFileBytes(bytes, &text, &result, &flags);
  XmlDoc doc;
  doc.SetFlags(flags);
  doc.SetDocument(text);
  Walk(doc);
  // The result list is itself well-built XML: empty elements one after the other.
  XmlDoc events;
  events.SetDocument(doc.Result());
  const std::u16string& problems = events.Result();
  Check(problems.empty() || problems == u"<root_has_sibling/>" || problems == u"<no_root_element/>");
  // It stops growing once past its limit: by one event at most, whose tag name the
  // document holds.
  Check(doc.Result().size() < kResultTextLimit + 5 * doc.Document().size() + 100);
  return 0;
}
