#pragma once
// A small pull parser for the XML parts of a workbook, fed in chunks: it never holds more than one
// chunk and the tag being read, so a part of any size costs the same few buffers.
//
// It reads what the workbook parts use: elements, attributes, text, CDATA, the five named entities
// and numeric character references; comments and processing instructions are passed over. A
// DOCTYPE is refused (no entity of a document's own), as are an unknown encoding, nesting deeper
// than `kMaxXmlDepth` and a tag longer than `kMaxXmlTagBytes`. Like the usual tree parsers, line
// ends read as "\n" in text and every white-space character of an attribute value as a space, text
// outside the root element is ignored, and an unknown entity stays as written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvs::xlsx {

inline constexpr std::size_t kMaxXmlDepth = 256;
inline constexpr std::size_t kMaxXmlTagBytes = 1u << 20;

// Where the parser takes its bytes: appends the next chunk to `out`, false at the end (or when the
// source failed; it keeps its own error).
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual bool append_next(std::string& out) = 0;
};

struct XmlAttribute {
  std::string_view name;   // as written, prefix included
  std::string_view value;  // decoded
};

struct XmlEvent {
  enum class Kind { Start, End, Text, Skipped, Done, Error };  // Skipped: a comment or an instruction
  Kind kind = Kind::Done;
  std::string_view name;  // Start, End: local name (without its prefix)
  // Text: a decoded piece of a text node; a node may come in several pieces.
  std::string_view text;
  bool node_start = false;  // the first piece of its node
  bool cdata = false;
  bool blank = false;  // only spaces, tabs and line ends as written
};

enum class XmlFailure { Malformed, Doctype, Encoding, TooDeep, TagTooLong };

class XmlPull {
 public:
  explicit XmlPull(ChunkSource& source);

  // The next event; the views it holds last until the next call. After `Done` or `Error`, the same
  // event again.
  XmlEvent next();

  // The attributes of the last `Start` event.
  const std::vector<XmlAttribute>& attributes() const { return attributes_; }
  // The value of the attribute named exactly `name`, first one written.
  std::optional<std::string_view> attribute(std::string_view name) const;
  std::size_t depth() const { return open_.size(); }  // elements open, the last `Start` included

  XmlFailure failure() const { return failure_; }
  std::uint64_t failure_offset() const { return failure_offset_; }

 private:
  bool more();
  bool ensure(std::size_t n);
  void compact();
  XmlEvent fail(XmlFailure why);
  XmlEvent markup();
  XmlEvent start_tag();
  XmlEvent end_tag();
  XmlEvent text();
  XmlEvent cdata();
  bool skip_past(std::string_view terminator);
  bool prolog();
  bool read_attributes(std::string_view inside);

  ChunkSource& source_;
  std::unique_ptr<ChunkSource> latin1_;  // set when the declaration names Latin-1
  std::string buffer_;
  std::size_t pos_ = 0;
  std::uint64_t dropped_ = 0;  // bytes dropped from the front of buffer_
  bool ended_ = false;
  bool started_ = false;
  bool in_cdata_ = false;
  bool cdata_first_ = false;
  bool in_text_ = false;
  bool pending_end_ = false;  // a self-closed element: its End comes next
  bool root_seen_ = false;
  std::string_view pending_name_;
  std::vector<std::uint64_t> open_;  // hashes of the open elements' names
  std::vector<XmlAttribute> attributes_;
  std::string values_;  // decoded attribute values
  std::string piece_;   // decoded text
  std::string tag_;     // the tag being read
  XmlFailure failure_ = XmlFailure::Malformed;
  std::uint64_t failure_offset_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

// The value of attribute `name` of the last `Start` event, empty when it has none.
inline std::string_view attribute_or_empty(const XmlPull& xml, std::string_view name) {
  return xml.attribute(name).value_or(std::string_view());
}

// The text of one element as the tree parsers give it: its own text and CDATA pieces, in order,
// without the blank text nodes that sit beside other nodes (a lone blank node is kept).
class ElementText {
 public:
  // Called for every event while the element is open; `depth` is the element's own depth.
  void on_event(const XmlEvent& e, std::size_t depth_now, std::size_t depth);
  std::string& text() { return text_; }
  std::size_t size() const { return text_.size(); }
  void clear();

 private:
  void close_node(bool at_end);
  std::string text_;
  std::size_t node_begin_ = 0;
  bool in_node_ = false;
  bool node_blank_ = false;
  bool node_cdata_ = false;
  std::size_t children_ = 0;
};

}  // namespace nvs::xlsx
