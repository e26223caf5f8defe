// The pull parser of workbook parts: the same events whatever the size of the chunks it is fed,
// the text rules of the tree parsers, and its refusals.

#include "xlsx/xml_pull.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvs::xlsx {
namespace {

// Hands a document on `step` bytes at a time.
class StepSource : public ChunkSource {
 public:
  // step must be above 0: otherwise at_ would never move and append_next would return true for
  // ever.
  StepSource(std::string doc, std::size_t step) : doc_(std::move(doc)), step_(step) {}
  bool append_next(std::string& out) override {
    // at_ can end up past the size, since it grows by whole steps: 5 bytes by 3 leave it at 6.
    // Testing with >= also keeps append from being given a start past the end, for which it
    // throws. A short last piece is cut to fit by append.
    if (at_ >= doc_.size()) return false;
    out.append(doc_, at_, step_);
    at_ += step_;
    return true;
  }

 private:
  std::string doc_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// The events as one line each: "<name a=v>", "</name>", "text|" per node (pieces joined), "!" for a
// comment, "ERROR n" with the failure's kind.
std::string events(const std::string& doc, std::size_t step) {
  StepSource source(doc, step);
  XmlPull xml(source);
  std::string out;
  // Done and Error are the only ways out of the loop. Both return what has been gathered so far,
  // so a refusal still shows the events before it.
  for (;;) {
    const auto e = xml.next();
    switch (e.kind) {
      case XmlEvent::Kind::Start:
        out += "\n<" + std::string(e.name);
        // The attributes are asked of the parser, not of the event, and come out as the parser
        // lists them, xmlns declarations included.
        for (const auto& a : xml.attributes()) out += " " + std::string(a.name) + "=" + std::string(a.value);
        out += ">";
        break;
      case XmlEvent::Kind::End:
        out += "\n</" + std::string(e.name) + ">";
        break;
      case XmlEvent::Kind::Text:
        // Only the first piece of a node writes the prefix, and blank is looked at there alone. So
        // even when " 4 " arrives byte by byte, its first piece must already say that the node is
        // not blank, or the output would change with the step.
        if (e.node_start) out += std::string("\n") + (e.cdata ? "C:" : "T:") + (e.blank ? "blank:" : "");
        out += std::string(e.text);
        break;
      case XmlEvent::Kind::Skipped:
        out += "\n!";
        break;
      case XmlEvent::Kind::Done:
        return out;
      case XmlEvent::Kind::Error:
        return out + "\nERROR " + std::to_string(int(xml.failure()));
    }
  }
}

TEST(XmlPull, EventsDoNotDependOnWhereChunksAreCut) {
  // Unlike the documents for parse_xml, this one has bare text around the root, an unknown entity
  // and references to forbidden characters, which this parser lets through.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- before -->junk outside<x:root xmlns:x=\"urn:x\" a='1 &amp; 2' b=\"t\tab\r\nline\">"
      "<x:c r=\"A1\" t=\"s\"><v> 4 </v></x:c>"
      "<t xml:space=\"preserve\">Temp&#xE9;rature &lt;&#176;C&gt; &unknown; &#xD800; &#0;</t>"
      "<t>a\r\nb\rc</t>"
      "<t><![CDATA[x]]y<z>]]]]><![CDATA[]]></t>"
      "<empty/><e2 />"
      "<?pi inside?><t> <!--c--> </t>"
      "</x:root>trailing";
  // Comments and text outside the root are not told; those inside elements are.
  const std::string whole = events(doc, doc.size());
  // &unknown; stays as written, while &#xD800; and &#0; each become U+FFFD, the bytes EF BF BD.
  // The empty CDATA section still counts as a node and gives a bare "C:". A comment splits the
  // text around it into two nodes, each marked blank.
  EXPECT_EQ(whole,
            "\n<root xmlns:x=urn:x a=1 & 2 b=t ab line>"
            "\n<c r=A1 t=s>\n<v>\nT: 4 \n</v>\n</c>"
            "\n<t xml:space=preserve>\nT:Température <°C> &unknown; \xEF\xBF\xBD \xEF\xBF\xBD\n</t>"
            "\n<t>\nT:a\nb\nc\n</t>"
            "\n<t>\nC:x]]y<z>]]\nC:\n</t>"
            "\n<empty>\n</empty>\n<e2>\n</e2>"
            "\n!\n<t>\nT:blank: \n!\nT:blank: \n</t>"
            "\n</root>");
  for (const std::size_t step : {1u, 2u, 3u, 5u, 7u, 16u, 17u, 64u})
    EXPECT_EQ(events(doc, step), whole) << "chunks of " << step;
}

TEST(XmlPull, TextOfAnElementKeepsALoneBlankNodeOnly) {
  struct Case {
    const char* doc;
    const char* text;
  };
  // What the tree parser gave for the same documents.
  const Case cases[] = {
      {"<t> </t>", " "},
      {"<t>\t</t>", "\t"},
      {"<t>\r\n</t>", "\n"},
      {"<t> <b/> </t>", ""},
      {"<t>a <b/> c</t>", "a  c"},
      {"<t><b>x</b>y<c/> </t>", "y"},
      {"<t><![CDATA[ ]]> </t>", " "},
      {"<t><!--c--> </t>", " "},
      {"<t> <!--c--></t>", ""},
      {"<t> <!--c--> </t>", " "},
      {"<t>&#32;</t>", " "},
      {"<t>a<![CDATA[b]]]]>c</t>", "ab]]c"},
      {"<t/>", ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {1u, 1000u}) {
      StepSource source(c.doc, step);
      XmlPull xml(source);
      ElementText text;
      // The start of <t> is taken off first, so the collector sees only what follows it.
      auto e = xml.next();
      ASSERT_EQ(e.kind, XmlEvent::Kind::Start) << c.doc;
      // depth() is read after next(), so it belongs to the event being passed on.
      while ((e = xml.next()).kind != XmlEvent::Kind::Done) {
        // Leaves the test at the first error, as the loop itself waits only for Done.
        ASSERT_NE(e.kind, XmlEvent::Kind::Error) << c.doc;
        text.on_event(e, xml.depth(), 1);
      }
      EXPECT_EQ(text.text(), c.text) << c.doc << " in chunks of " << step;
    }
  }
}

TEST(XmlPull, Latin1DeclaredIsReadAsUtf8) {
  // The literal is split after \xB0 because a hex escape takes every hex digit that follows, and
  // the C of "°C" is one. Each Latin-1 byte must come out as two in UTF-8: E9 as C3 A9, B0 as C2
  // B0.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t a=\"\xE9\">Temp\xE9rature \xB0"
      "C</t>";
  for (const std::size_t step : {1u, 4u, 1000u})
    EXPECT_EQ(events(doc, step),
              "\n<t a=\xC3\xA9>\nT:Temp\xC3\xA9rature \xC2\xB0"
              "C\n</t>")
        << step;
}

TEST(XmlPull, Refusals) {
  struct Case {
    const char* name;
    std::string doc;
    XmlFailure failure;
  };
  std::string deep;
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  std::string nested_ok;
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) nested_ok += "<a>";
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) nested_ok += "</a>";
  // The limit itself has to be accepted. Without this check, the "too deep" row would also pass
  // with a lower limit.
  ASSERT_EQ(events(nested_ok, 4096).find("ERROR"), std::string::npos);

  // Documents containing NUL bytes are given with their length, since a plain literal would end at
  // the first one. The last row has no closing quote, so the refusal must come from the length
  // alone, without waiting for the tag to end.
  const std::vector<Case> cases = {
      {"doctype", "<!DOCTYPE t [<!ENTITY a \"b\">]><t>&a;</t>", XmlFailure::Doctype},
      {"doctype inside", "<t><!DOCTYPE t></t>", XmlFailure::Doctype},
      {"utf-16 with its mark", std::string("\xFF\xFE<\0t\0/\0>\0", 10), XmlFailure::Encoding},
      {"utf-16 without mark", std::string("<\0t\0/\0>\0", 8), XmlFailure::Encoding},
      {"unclosed", "<t><v>1</v>", XmlFailure::Malformed},
      {"crossed", "<t><v>1</t></v>", XmlFailure::Malformed},
      {"end without start", "<t/></v>", XmlFailure::Malformed},
      {"no element", "just text", XmlFailure::Malformed},
      {"nothing", "", XmlFailure::Malformed},
      {"unquoted value", "<t a=1/>", XmlFailure::Malformed},
      {"attribute without value", "<t a/>", XmlFailure::Malformed},
      {"values touching", "<t a=\"1\"b=\"2\"/>", XmlFailure::Malformed},
      {"lt in a tag", "<t <v/>", XmlFailure::Malformed},
      {"nul in text", std::string("<t>a\0b</t>", 10), XmlFailure::Malformed},
      {"unclosed comment", "<t><!-- </t>", XmlFailure::Malformed},
      {"unclosed cdata", "<t><![CDATA[ </t>", XmlFailure::Malformed},
      {"not a name", "<t>< v/></t>", XmlFailure::Malformed},
      {"too deep", deep, XmlFailure::TooDeep},
      {"tag too long", "<t a=\"" + std::string(kMaxXmlTagBytes, 'x') + "\"/>", XmlFailure::TagTooLong},
      {"unended tag too long", "<t a=\"" + std::string(kMaxXmlTagBytes + 10, 'x'), XmlFailure::TagTooLong},
  };
  // Only the end of the output is compared: the events told before the error may be anything.
  for (const auto& c : cases)
    for (const std::size_t step : {3u, 65536u})
      EXPECT_TRUE(events(c.doc, step).ends_with("ERROR " + std::to_string(int(c.failure))))
          << c.name << " in chunks of " << step << ": " << events(c.doc, step);
}

}  // namespace
}  // namespace nvs::xlsx
