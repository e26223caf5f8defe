#pragma once
// The XML of a workbook part, read by expat as it comes: each chunk goes to the parser as soon as it
// is inflated, and the callbacks hand start tags, end tags and text to a sink that keeps only what
// its reader needs, so that a part of any size costs the parser's few buffers.
//
// Expat checks that the XML is well-formed (names, attributes, entities, character references,
// namespaces, UTF-8) and reads UTF-8, UTF-16, ISO-8859-1 and US-ASCII; windows-1252 is read through
// its table here, any other encoding is refused by name. A DOCTYPE is refused (no entity of a
// document's own), as are nesting deeper than kMaxXmlDepth and a tag (or a comment or an
// instruction) longer than kMaxXmlTagBytes. Line ends read as "\n", in CDATA too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvs::xlsx {

inline constexpr std::size_t kMaxXmlDepth = 256;
inline constexpr std::size_t kMaxXmlTagBytes = 1u << 20;

// The attributes of a start tag as expat gives them (name, value, …, then null). A name in a
// namespace reads "uri\nlocal".
class XmlAttributes {
 public:
  explicit XmlAttributes(const char* const* atts = nullptr) : atts_(atts) {}
  // The attribute named `name`, without a namespace; none when it has none.
  std::optional<std::string_view> get(std::string_view name) const;
  std::string_view get_or_empty(std::string_view name) const {
    return get(name).value_or(std::string_view());
  }
  // Several at once, in one walk: `values[i]` is the attribute named `names[i]`, as `get` gives it.
  template <std::size_t N>
  void get_each(const std::string_view (&names)[N], std::optional<std::string_view> (&values)[N]) const {
    for (auto& v : values) v.reset();
    if (!atts_) return;
    for (const char* const* a = atts_; *a; a += 2)
      for (std::size_t i = 0; i < N; ++i)
        if (!values[i] && is_named(*a, names[i])) {
          values[i] = std::string_view(a[1]);
          break;
        }
  }
  // The first attribute in a namespace whose local name is `local` ("r:id" whatever its prefix).
  std::string_view namespaced_or_empty(std::string_view local) const;

 private:
  // Compared in place: the names expat gives end with a NUL.
  static bool is_named(const char* n, std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && n[i] == name[i]) ++i;
    return i == name.size() && n[i] == '\0';
  }

  const char* const* atts_;
};

struct XmlEvent {
  enum class Kind { Start, End, Text };
  Kind kind = Kind::Start;
  std::size_t depth = 0;     // elements open: a Start's own element counted, an End's not
  std::string_view name;     // Start, End: the local name, without its namespace
  std::string_view text;     // Text: a piece of the character data of the element at `depth`
  XmlAttributes attributes;  // Start
};

// Where the events go.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  virtual void on(const XmlEvent& e) = 0;
  // Once true, the parser stops and hands on nothing more.
  virtual bool halted() const = 0;
  // Halted on a failure of the sink's own (what it read is refused), not because it has enough.
  virtual bool failed() const { return false; }
};

// Where the bytes come from: fills `buf` with at most `n` bytes and answers how many, 0 at the end,
// or -1 when the source failed (it keeps its own error).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t read(char* buf, std::size_t n) = 0;
};

enum class XmlFailure { Malformed, Doctype, Encoding, TooDeep, TagTooLong, Source, Memory };

struct XmlProblem {
  XmlFailure failure = XmlFailure::Malformed;
  std::string what;                    // Malformed: expat's error in French; Encoding: the encoding's name
  std::uint64_t line = 0, column = 0;  // Malformed, 1-based
};

// Reads `source` to its end, `chunk` bytes at a time, or until the sink is halted (not a problem).
std::optional<XmlProblem> parse_xml(ByteSource& source, std::size_t chunk, XmlSink& sink);

}  // namespace nvs::xlsx
