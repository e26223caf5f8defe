// The XML of workbook parts through expat: the same events wherever the chunks are cut, the
// encodings a part may declare, what is not well-formed, and the refusals of its own.

#include "xlsx/xml_part.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvs::xlsx {
namespace {

// Feeds XML documents held in strings to parse_xml and compares what reaches a sink with expected
// text. A ByteSource hands out the bytes, parse_xml asks for them in the chunk size given and
// calls the sink, and Recorder flattens the events into one string. events() adds the returned
// problem to that string, and refusal() keeps the problem alone. Most documents are run at several
// chunk sizes, so a result that depends on where a token is cut shows up as a different string.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string doc) : doc_(std::move(doc)) {}
  std::int64_t read(char* buf, std::size_t n) override {
    // at_ never passes the size, so the subtraction cannot wrap. Five bytes read with n = 3 give
    // 3, then 2, then 0, and 0 is the end of the document.
    const std::size_t k = std::min(n, doc_.size() - at_);
    doc_.copy(buf, k, at_);
    at_ += k;
    return static_cast<std::int64_t>(k);
  }

 private:
  std::string doc_;
  std::size_t at_ = 0;
};

// The events as lines: "<name a=v>", "</name>", "depth:text" with the pieces of one element's text
// joined; then "ERROR kind what line:column" when refused.
class Recorder : public XmlSink {
 public:
  void on(const XmlEvent& e) override {
    switch (e.kind) {
      case XmlEvent::Kind::Start:
        out += "\n<" + std::string(e.name);
        // Only these names are looked up, and in this order: any other attribute leaves no trace
        // in the output, and the order in the document is not checked.
        for (const char* a : {"a", "b", "r", "t"})
          if (const auto v = e.attributes.get(a)) out += " " + std::string(a) + "=" + std::string(*v);
        // An absent id and an empty one look the same here: neither is printed.
        if (const auto id = e.attributes.namespaced_or_empty("id"); !id.empty())
          out += " ns:id=" + std::string(id);
        out += ">";
        in_text = false;
        break;
      case XmlEvent::Kind::End:
        out += "\n</" + std::string(e.name) + ">";
        in_text = false;
        break;
      case XmlEvent::Kind::Text:
        // Only the first piece writes the line break and the depth. Comments and instructions do
        // not reset in_text, so the text on both sides of a comment is joined: "<t> <!--c--> </t>"
        // gives one line with two spaces.
        if (!in_text) out += "\n" + std::to_string(e.depth) + ":";
        in_text = true;
        out += e.text;
        break;
    }
  }
  // Never halting makes parse_xml go on to the end of the document or to a refusal.
  bool halted() const override { return false; }
  std::string out;
  bool in_text = false;
};

std::string events(const std::string& doc, std::size_t chunk) {
  StringSource source(doc);
  Recorder recorder;
  const auto problem = parse_xml(source, chunk, recorder);
  if (!problem) return recorder.out;
  // The events told before the refusal stay in front of it, so a test can also check how far the
  // reading got.
  return recorder.out + "\nERROR " + std::to_string(static_cast<int>(problem->failure)) + " " +
         problem->what + " " + std::to_string(problem->line) + ":" + std::to_string(problem->column);
}

std::string refusal(const std::string& doc, std::size_t chunk = 1 << 16) {
  const std::string all = events(doc, chunk);
  const auto at = all.find("\nERROR ");
  // "\nERROR " is 7 characters long, so at + 7 is the first digit of the kind. "read" stands for a
  // document taken without a problem.
  return at == std::string::npos ? "read" : all.substr(at + 7);
}

TEST(XmlPart, EventsDoNotDependOnWhereChunksAreCut) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<!-- before --><x:root xmlns:x=\"urn:x\" xmlns:r=\"urn:r\" a='1 &amp; 2' b=\"t\tab\r\nline\">"
      "<x:c r=\"A1\" t=\"s\" r:id=\"rId7\"><v> 4 </v></x:c>"
      "<t>Temp&#xE9;rature &lt;&#176;C&gt; &quot;&apos;</t>"
      "<t>a\r\nb\rc</t>"
      "<t><![CDATA[x]]y<z>\r\n]]]]><![CDATA[\r]]>\r</t>"
      "<empty/><e2 /><?pi inside?><t> <!--c--> </t>"
      "</x:root>\r\n<!-- after -->";
  // One chunk holding the whole document gives the reference that the other sizes are compared
  // with.
  const std::string whole = events(doc, doc.size());
  // In the attribute b, the tab and the CR LF pair each become one space. After "]]" come three
  // line breaks: the carriage return inside the second CDATA section, the one after it, and the
  // one Recorder writes before "</t>".
  EXPECT_EQ(whole,
            "\n<root a=1 & 2 b=t ab line>"
            "\n<c r=A1 t=s ns:id=rId7>\n<v>\n3: 4 \n</v>\n</c>"
            "\n<t>\n2:Température <°C> \"'\n</t>"
            "\n<t>\n2:a\nb\nc\n</t>"
            "\n<t>\n2:x]]y<z>\n]]\n\n\n</t>"
            "\n<empty>\n</empty>\n<e2>\n</e2>"
            "\n<t>\n2:  \n</t>"
            "\n</root>");
  // Size 1 cuts between all bytes, inside the byte order mark, references, CR LF pairs and "]]>"
  // alike. The larger sizes vary how much of a token is already there when the cut comes.
  for (std::size_t chunk = 1; chunk <= 20; ++chunk)
    EXPECT_EQ(events(doc, chunk), whole) << "chunks of " << chunk;
  EXPECT_EQ(events(doc, 64), whole);
}

// A carriage return in CDATA at the end of a chunk waits for the next one, whatever the cut: 65 533
// bytes of padding put one three bytes before the end of a 64 KiB chunk.
TEST(XmlPart, LineEndInCdataAtEveryChunkBoundary) {
  // With a pad of 65 533, "<t>" and the padding fill exactly 65 536 bytes, so the CDATA section
  // opens on the first byte of the second 64 KiB chunk.
  for (const std::size_t pad : {0u, 1u, 2u, 3u, 65'533u}) {
    const std::string doc = "<t>" + std::string(pad, ' ') + "<![CDATA[a\rb\r\nc\r]]></t>";
    // The lone CR, the CR LF pair and the CR just before "]]>" become one line feed each. The
    // second line feed after c is Recorder's own.
    const std::string expected = "\n<t>\n1:" + std::string(pad, ' ') + "a\nb\nc\n\n</t>";
    for (const std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 64u, 65'536u})
      EXPECT_EQ(events(doc, chunk), expected) << "pad " << pad << ", chunks of " << chunk;
  }
}

TEST(XmlPart, DeclaredEncodings) {
  // Widens each byte to a 16-bit unit with a zero high byte, which is right for ASCII only. That
  // is why the UTF-16 rows write é, € and œ as character references.
  const auto utf16 = [](const std::string& ascii, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
      if (big_endian) {
        out += '\0';
        out += c;
      } else {
        out += c;
        out += '\0';
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string events;
  };
  // All the accepted rows must end as these same UTF-8 bytes. In windows-1252, \x80 is € and \x9C
  // is œ, whereas ISO-8859-1 has neither and its row uses references.
  const std::string cafe = "\n<t a=caf\xC3\xA9>\n1:caf\xC3\xA9 \xE2\x82\xAC \xC5\x93\n</t>";
  // An encoding that is not supported gives kind 2 with the declared name and position 0:0, before
  // any event. In the last row, 38 bytes of declaration, "<t>" and "caf" come before the bad byte,
  // hence column 45, and "caf" has already been told.
  const Case cases[] = {
      {"utf-8 declared",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t a=\"caf\xC3\xA9\">caf\xC3\xA9 \xE2\x82\xAC \xC5\x93</t>",
       cafe},
      {"utf-8 by its mark", "\xEF\xBB\xBF<t a=\"caf\xC3\xA9\">caf\xC3\xA9 \xE2\x82\xAC \xC5\x93</t>", cafe},
      {"utf-16 little-endian",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><t a=\"caf&#xE9;\">caf&#233; &#x20AC; &#x153;</t>",
             false),
       cafe},
      {"utf-16 big-endian", utf16("<t a=\"caf&#xE9;\">caf&#233; &#x20AC; &#x153;</t>", true), cafe},
      {"iso-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t a=\"caf\xE9\">caf\xE9 &#x20AC; &#x153;</t>", cafe},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t a=\"caf\xE9\">caf\xE9 \x80 \x9C</t>", cafe},
      {"cp1252", "<?xml version='1.0' encoding='CP1252'?><t a=\"caf\xE9\">caf\xE9 \x80 \x9C</t>", cafe},
      {"us-ascii",
       "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><t a=\"caf&#xE9;\">caf&#xE9; &#x20AC; &#x153;</t>",
       cafe},
      {"iso-8859-15", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><t>caf\xE9 \xA4</t>",
       "\nERROR 2 ISO-8859-15 0:0"},
      {"shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><t/>", "\nERROR 2 Shift_JIS 0:0"},
      {"latin-1 bytes declared utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>caf\xE9</t>",
       "\n<t>\n1:caf\nERROR 0 caractère ou balise invalide 1:45"},
  };
  for (const auto& c : cases)
    for (const std::size_t chunk : {1u, 5u, 65'536u})
      EXPECT_EQ(events(c.doc, chunk), c.events) << c.name << ", chunks of " << chunk;
}

TEST(XmlPart, WhatIsNotWellFormedIsRefused) {
  struct Case {
    const char* name;
    std::string doc;
    std::string refusal;  // kind 0 (malformed), expat's error in French, line:column
  };
  // Columns count from 1. In "<t><1a/></t>" four bytes precede the 1, so it stands at 1:5. Where
  // the input ends too early, the position is just past the last byte: "<t><v>1</v>" is 11 bytes
  // long and gives 1:12. The row with a NUL passes its length, 10, because a plain literal would
  // stop at the NUL.
  const Case cases[] = {
      {"bad element name", "<t><1a/></t>", "0 caractère ou balise invalide 1:5"},
      {"duplicate attribute", "<t a=\"1\" a=\"2\"/>", "0 attribut répété 1:10"},
      {"< in a value", "<t a=\"x<y\"/>", "0 caractère ou balise invalide 1:8"},
      {"bare &", "<t>fish & chips</t>", "0 caractère ou balise invalide 1:10"},
      {"unknown entity", "<t>&nbsp;</t>", "0 entité non définie 1:4"},
      {"&#x1;", "<t>&#x1;</t>", "0 référence à un caractère interdit 1:4"},
      {"&#0;", "<t>&#0;</t>", "0 référence à un caractère interdit 1:4"},
      {"unbound prefix", "<t><x:v/></t>", "0 préfixe d'espace de noms non déclaré 1:4"},
      {"text after the root", "<t/>junk", "0 contenu après l'élément racine 1:5"},
      {"second root", "<t/><t/>", "0 contenu après l'élément racine 1:5"},
      {"invalid utf-8", "<t>\xC3\x28</t>", "0 caractère ou balise invalide 1:4"},
      {"mismatched end tag", "<t><v>1</t></v>",
       "0 balise de fin qui ne correspond pas à la balise ouverte 1:10"},
      {"cut short", "<t><v>1</v>", "0 aucun élément ou élément non refermé (partie vide ou coupée) 1:12"},
      {"empty", "", "0 aucun élément ou élément non refermé (partie vide ou coupée) 1:1"},
      {"nul byte", std::string("<t>a\0b</t>", 10), "0 caractère ou balise invalide 1:5"},
      {"declaration not first", "<t><?xml version=\"1.0\"?></t>",
       "0 déclaration XML ailleurs qu'au début 1:4"},
      {"unclosed cdata", "<t><![CDATA[ </t>", "0 section CDATA non refermée 1:18"},
      {"line counted", "<t>\n\n  <v a=1/></t>", "0 caractère ou balise invalide 3:8"},
  };
  // The small chunks also check that lines and columns are counted across chunks and do not start
  // again with each one.
  for (const auto& c : cases)
    for (const std::size_t chunk : {1u, 3u, 65'536u})
      EXPECT_EQ(refusal(c.doc, chunk), c.refusal) << c.name << ", chunks of " << chunk;
}

TEST(XmlPart, RefusalsOfItsOwn) {
  std::string deep, nested_ok;
  // The <= opens one element more than the limit, and none is closed. The refusal must therefore
  // come from the depth, before the missing end tags are noticed.
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) nested_ok += "<a>";
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) nested_ok += "</a>";
  // The filler alone is as long as the tag limit, so whatever markup surrounds it goes over.
  const std::string big(kMaxXmlTagBytes, 'x');
  struct Case {
    const char* name;
    std::string doc;
    std::string refusal;  // kinds: 1 DOCTYPE, 3 too deep, 4 tag too long
  };
  // These refusals carry no text and no position, hence the two spaces before 0:0. The unended
  // attribute has to be refused although its closing quote never comes.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE t [<!ENTITY a \"b\">]><t>&a;</t>", "1  0:0"},
      {"doctype, external", "<!DOCTYPE t SYSTEM \"file:///etc/passwd\"><t/>", "1  0:0"},
      {"entity expansion",
       "<!DOCTYPE t [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><t>&b;</t>", "1  0:0"},
      {"nested as deep as allowed", nested_ok, "read"},
      {"nested deeper", deep, "3  0:0"},
      {"attribute too long", "<t a=\"" + big + "\"/>", "4  0:0"},
      {"unended attribute too long", "<t a=\"" + big + big, "4  0:0"},
      {"comment too long", "<t><!--" + big + "--></t>", "4  0:0"},
      {"instruction too long", "<?pi " + big + "?><t/>", "4  0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.doc), c.refusal) << c.name;
  // A long text is no tag: it comes in pieces.
  EXPECT_EQ(refusal("<t>" + big + big + "</t>"), "read");
}

// A sink that has what it wants stops the reading there, and nothing more is handed on.
TEST(XmlPart, HaltedSinkStopsTheReading) {
  class FirstTwo : public XmlSink {
   public:
    void on(const XmlEvent& e) override { names += std::string(e.name) + ","; }
    // "a," and "b," make 4 characters, so the sink halts right after the start of b. The end event
    // of that same <b/> would add a second "b,", which shows that halted() is heeded between two
    // events of one tag.
    bool halted() const override { return names.size() >= 4; }
    std::string names;
  };
  // The words after </a> would be refused if they were reached, so a result without a problem
  // means that they were not.
  StringSource source("<a><b/><c/><d/></a>and no well-formed end");
  FirstTwo sink;
  EXPECT_FALSE(parse_xml(source, 1, sink));
  EXPECT_EQ(sink.names, "a,b,");
}

}  // namespace
}  // namespace nvs::xlsx
