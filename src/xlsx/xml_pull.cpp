#include "xlsx/xml_pull.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/utf8.h"

namespace nvs::xlsx {

namespace {

// Bytes kept back at the end of a chunk while reading text, so that an entity reference or a
// "\r\n" is never cut in two.
constexpr std::size_t kLookahead = 16;
constexpr std::size_t kEntityChars = 12;  // "&#x10FFFF;" and a little more

XmlEvent event_of(XmlEvent::Kind kind) {
  XmlEvent e;
  e.kind = kind;
  return e;
}

// Characters that end a run inside a start tag: quotes, its end, and what may not be in it.
constexpr auto kTagSpecial = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'"', '\'', '>', '<', '\0'}) t[c] = true;
  return t;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string_view local_part(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The entity reference at the start of `rest` ('&') decoded onto `out`: answers its length, 0 when
// it is not one (it then stays as written).
std::size_t decode_entity(std::string_view rest, std::string& out) {
  rest = rest.substr(0, kEntityChars);
  const auto semi = rest.find(';');
  if (semi == std::string_view::npos) return 0;
  const auto body = rest.substr(1, semi - 1);
  if (body == "lt") {
    out += '<';
  } else if (body == "gt") {
    out += '>';
  } else if (body == "amp") {
    out += '&';
  } else if (body == "quot") {
    out += '"';
  } else if (body == "apos") {
    out += '\'';
  } else if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x';
    const auto digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t v = 0;
    for (const char c : digits) {
      unsigned d;
      if (c >= '0' && c <= '9')
        d = unsigned(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        d = unsigned(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F')
        d = unsigned(c - 'A' + 10);
      else
        return 0;
      v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    // No NUL, surrogate or value past Unicode in the text.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
    utf8::append(out, char32_t(v));
  } else {
    return 0;
  }
  return semi + 1;
}

// Latin-1 bytes as UTF-8.
void append_latin1(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
}

// A source that hands on another's chunks as UTF-8 from Latin-1.
class Latin1Source : public ChunkSource {
 public:
  explicit Latin1Source(ChunkSource& raw) : raw_(raw) {}
  bool append_next(std::string& out) override {
    chunk_.clear();
    if (!raw_.append_next(chunk_)) return false;
    append_latin1(out, chunk_);
    return true;
  }

 private:
  ChunkSource& raw_;
  std::string chunk_;
};

}  // namespace

XmlPull::XmlPull(ChunkSource& source) : source_(source) {}

std::optional<std::string_view> XmlPull::attribute(std::string_view name) const {
  for (const auto& a : attributes_)
    if (a.name == name) return a.value;
  return std::nullopt;
}

void XmlPull::compact() {
  if (pos_ == 0) return;
  buffer_.erase(0, pos_);
  dropped_ += pos_;
  pos_ = 0;
}

bool XmlPull::more() {
  if (ended_) return false;
  if (pos_ > (1u << 16)) compact();
  const std::size_t before = buffer_.size();
  if (latin1_) {
    if (!latin1_->append_next(buffer_)) ended_ = true;
  } else if (!source_.append_next(buffer_)) {
    ended_ = true;
  }
  return buffer_.size() > before || !ended_;
}

bool XmlPull::ensure(std::size_t n) {
  while (buffer_.size() - pos_ < n)
    if (!more()) return buffer_.size() - pos_ >= n;
  return true;
}

XmlEvent XmlPull::fail(XmlFailure why) {
  failed_ = true;
  failure_ = why;
  failure_offset_ = dropped_ + pos_;
  return event_of(XmlEvent::Kind::Error);
}

XmlEvent XmlPull::next() {
  if (failed_) return event_of(XmlEvent::Kind::Error);
  if (done_) return event_of(XmlEvent::Kind::Done);
  if (!started_) {
    started_ = true;
    if (!prolog()) return fail(failure_);
  }
  if (pending_end_) {
    pending_end_ = false;
    open_.pop_back();
    XmlEvent e;
    e.kind = XmlEvent::Kind::End;
    e.name = pending_name_;
    return e;
  }
  for (;;) {
    if (in_cdata_) return cdata();
    if (pos_ >= buffer_.size() && !more()) {
      if (!open_.empty() || !root_seen_) return fail(XmlFailure::Malformed);
      done_ = true;
      return event_of(XmlEvent::Kind::Done);
    }
    if (buffer_[pos_] == '<') {
      in_text_ = false;
      auto e = markup();
      if (e.kind == XmlEvent::Kind::Skipped && open_.empty()) continue;
      return e;
    }
    if (open_.empty()) {
      // Text outside the root element is ignored.
      const void* lt = std::memchr(buffer_.data() + pos_, '<', buffer_.size() - pos_);
      pos_ = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - buffer_.data()) : buffer_.size();
      continue;
    }
    auto e = text();
    if (e.kind == XmlEvent::Kind::Text && e.text.empty() && !e.node_start) continue;
    return e;
  }
}

// A byte-order mark and the XML declaration: UTF-8 (the default) or Latin-1 read on, UTF-16 and
// UTF-32 refused.
bool XmlPull::prolog() {
  ensure(4);
  const auto b = [&](std::size_t i) {
    return i < buffer_.size() ? static_cast<unsigned char>(buffer_[i]) : 0u;
  };
  if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    pos_ = 3;
  } else if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0 && b(1) == '<') ||
             (b(0) == '<' && b(1) == 0)) {
    failure_ = XmlFailure::Encoding;
    return false;
  }
  if (!ensure(5) || buffer_.compare(pos_, 5, "<?xml") != 0) return true;
  // The declaration, read whole.
  std::size_t end;
  while ((end = buffer_.find("?>", pos_)) == std::string::npos) {
    if (buffer_.size() - pos_ > kMaxXmlTagBytes) {
      failure_ = XmlFailure::TagTooLong;
      return false;
    }
    if (!more()) {
      failure_ = XmlFailure::Malformed;
      return false;
    }
  }
  const std::string_view decl(buffer_.data() + pos_ + 5, end - pos_ - 5);
  pos_ = end + 2;
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  auto rest = decl.substr(at + 8);
  while (!rest.empty() && (is_space(rest.front()) || rest.front() == '=')) rest.remove_prefix(1);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return true;
  const auto close = rest.find(rest.front(), 1);
  const auto name = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  if (const auto lower = utf8::ascii_lowercase(name); lower == "latin1" || lower == "iso-8859-1") {
    // What follows the declaration is converted; later chunks are converted as they come.
    std::string converted;
    append_latin1(converted, std::string_view(buffer_).substr(pos_));
    buffer_.replace(pos_, std::string::npos, converted);
    latin1_ = std::make_unique<Latin1Source>(source_);
  }
  return true;
}

bool XmlPull::skip_past(std::string_view terminator) {
  for (;;) {
    const auto at = buffer_.find(terminator, pos_);
    if (at != std::string::npos) {
      pos_ = at + terminator.size();
      return true;
    }
    // Keep what may be the start of the terminator.
    if (buffer_.size() - pos_ > terminator.size()) pos_ = buffer_.size() - terminator.size();
    if (!more()) return false;
  }
}

XmlEvent XmlPull::markup() {
  ensure(9);
  const std::string_view ahead(buffer_.data() + pos_, std::min<std::size_t>(9, buffer_.size() - pos_));
  if (ahead.starts_with("<?")) {
    pos_ += 2;
    if (!skip_past("?>")) return fail(XmlFailure::Malformed);
    return event_of(XmlEvent::Kind::Skipped);
  }
  if (ahead.starts_with("<!--")) {
    pos_ += 4;
    if (!skip_past("-->")) return fail(XmlFailure::Malformed);
    return event_of(XmlEvent::Kind::Skipped);
  }
  if (ahead.starts_with("<![CDATA[")) {
    if (open_.empty()) return fail(XmlFailure::Malformed);
    pos_ += 9;
    in_cdata_ = true;
    cdata_first_ = true;
    return cdata();
  }
  if (ahead.starts_with("<!DOCTYPE")) return fail(XmlFailure::Doctype);
  if (ahead.starts_with("<!")) return fail(XmlFailure::Malformed);
  if (ahead.starts_with("</")) return end_tag();
  if (ahead.size() < 2 || !starts_name(ahead[1])) return fail(XmlFailure::Malformed);
  return start_tag();
}

XmlEvent XmlPull::cdata() {
  for (;;) {
    const auto at = buffer_.find("]]>", pos_);
    std::size_t stop = at;
    if (at == std::string::npos) {
      stop = buffer_.size() >= pos_ + 2 ? buffer_.size() - 2 : pos_;
      if (stop == pos_) {
        if (!more()) return fail(XmlFailure::Malformed);
        continue;
      }
    }
    XmlEvent e;
    e.kind = XmlEvent::Kind::Text;
    e.cdata = true;
    e.node_start = cdata_first_;
    cdata_first_ = false;
    piece_.clear();
    // Line ends as in text; a "\r" at the cut waits for the next piece.
    std::size_t end = stop;
    if (at == std::string::npos && end > pos_ && buffer_[end - 1] == '\r') --end;
    for (std::size_t i = pos_; i < end; ++i) {
      const char c = buffer_[i];
      if (c == '\r') {
        piece_ += '\n';
        if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') ++i;
      } else {
        piece_ += c;
      }
    }
    pos_ = end;
    if (at != std::string::npos) {
      pos_ = at + 3;
      in_cdata_ = false;
    }
    e.text = piece_;
    if (e.text.empty() && !e.node_start && in_cdata_) continue;
    return e;
  }
}

XmlEvent XmlPull::text() {
  for (;;) {
    const void* lt = std::memchr(buffer_.data() + pos_, '<', buffer_.size() - pos_);
    std::size_t stop =
        lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - buffer_.data()) : buffer_.size();
    if (!lt && !ended_) {
      // Keep the last bytes for the next piece, unless they are all there is.
      if (stop - pos_ <= kLookahead) {
        more();
        continue;
      }
      stop -= kLookahead;
    }
    XmlEvent e;
    e.kind = XmlEvent::Kind::Text;
    e.node_start = !in_text_;
    in_text_ = true;
    e.blank = true;
    piece_.clear();
    const std::string_view all(buffer_);
    std::size_t i = pos_;
    std::size_t run = i;  // start of the bytes copied as they are
    while (i < stop) {
      const char c = all[i];
      if (c == '&' || c == '\r' || c == '\0') {
        piece_.append(all, run, i - run);
        if (c == '\0') {
          pos_ = i;
          return fail(XmlFailure::Malformed);
        }
        e.blank = e.blank && c == '\r';
        if (c == '\r') {
          piece_ += '\n';
          i += i + 1 < all.size() && all[i + 1] == '\n' ? 2 : 1;
        } else if (const auto n = decode_entity(all.substr(i), piece_); n > 0) {
          i += n;
        } else {
          piece_ += c;
          ++i;
        }
        run = i;
        continue;
      }
      if (e.blank && !is_space(c)) e.blank = false;
      ++i;
    }
    piece_.append(all, run, std::min(i, all.size()) - run);
    pos_ = i;
    e.text = piece_;
    return e;
  }
}

bool XmlPull::read_attributes(std::string_view inside) {
  attributes_.clear();
  values_.clear();
  // A decoded value is never longer than as written: views into values_ stay valid.
  values_.reserve(inside.size());
  std::size_t i = 0;
  while (i < inside.size()) {
    if (is_space(inside[i])) {
      ++i;
      continue;
    }
    const std::size_t name_begin = i;
    while (i < inside.size() && !is_space(inside[i]) && inside[i] != '=') ++i;
    const auto name = inside.substr(name_begin, i - name_begin);
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (name.empty() || i >= inside.size() || inside[i] != '=') return false;
    ++i;
    while (i < inside.size() && is_space(inside[i])) ++i;
    if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return false;
    const char quote = inside[i++];
    const auto close = inside.find(quote, i);
    if (close == std::string_view::npos) return false;
    const auto value = inside.substr(i, close - i);
    i = close + 1;
    if (i < inside.size() && !is_space(inside[i])) return false;
    if (value.find_first_of("&\t\r\n") == std::string_view::npos) {
      attributes_.push_back({name, value});
      continue;
    }
    const std::size_t begin = values_.size();
    for (std::size_t k = 0; k < value.size();) {
      const char c = value[k];
      if (c == '&') {
        const auto n = decode_entity(value.substr(k), values_);
        if (n == 0) {
          values_ += c;
          ++k;
        } else {
          k += n;
        }
      } else if (c == '\r') {
        values_ += ' ';
        k += k + 1 < value.size() && value[k + 1] == '\n' ? 2 : 1;
      } else {
        values_ += is_space(c) ? ' ' : c;
        ++k;
      }
    }
    attributes_.push_back({name, std::string_view(values_).substr(begin)});
  }
  return true;
}

XmlEvent XmlPull::start_tag() {
  // The whole tag, quoted values skipped over, must be in the buffer.
  std::size_t scan = pos_ + 1;
  char quote = 0;
  std::size_t close = std::string::npos;
  for (;;) {
    const char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    while (scan < size) {
      if (quote) {
        // The rest of a quoted value, in one step.
        const void* end = std::memchr(data + scan, quote, size - scan);
        if (!end) {
          scan = size;
          break;
        }
        scan = std::size_t(static_cast<const char*>(end) - data) + 1;
        quote = 0;
        continue;
      }
      const char c = data[scan];
      if (!kTagSpecial[static_cast<unsigned char>(c)]) {
        ++scan;
        continue;
      }
      if (c == '>') {
        close = scan;
        break;
      }
      if (c == '<' || c == '\0') {
        pos_ = scan;
        return fail(XmlFailure::Malformed);
      }
      quote = c;
      ++scan;
    }
    if (close != std::string::npos) break;
    if (scan - pos_ > kMaxXmlTagBytes) return fail(XmlFailure::TagTooLong);
    const std::size_t offset = scan - pos_;
    if (!more()) return fail(XmlFailure::Malformed);
    scan = pos_ + offset;  // more() may have moved the buffer's start
  }
  if (close - pos_ > kMaxXmlTagBytes) return fail(XmlFailure::TagTooLong);
  std::string_view tag(buffer_.data() + pos_ + 1, close - pos_ - 1);
  const bool empty = !tag.empty() && tag.back() == '/';
  if (empty) tag.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < tag.size() && !is_space(tag[name_end])) ++name_end;
  const auto name = tag.substr(0, name_end);
  if (!read_attributes(tag.substr(name_end))) return fail(XmlFailure::Malformed);
  if (open_.size() >= kMaxXmlDepth) return fail(XmlFailure::TooDeep);
  open_.push_back(name_hash(name));
  root_seen_ = true;
  pos_ = close + 1;
  XmlEvent e;
  e.kind = XmlEvent::Kind::Start;
  e.name = local_part(name);
  if (empty) {
    pending_end_ = true;
    pending_name_ = e.name;
  }
  return e;
}

XmlEvent XmlPull::end_tag() {
  std::size_t close;
  for (;;) {
    const void* gt = std::memchr(buffer_.data() + pos_, '>', buffer_.size() - pos_);
    if (gt) {
      close = static_cast<std::size_t>(static_cast<const char*>(gt) - buffer_.data());
      break;
    }
    if (buffer_.size() - pos_ > kMaxXmlTagBytes) return fail(XmlFailure::TagTooLong);
    if (!more()) return fail(XmlFailure::Malformed);
  }
  std::string_view name(buffer_.data() + pos_ + 2, close - pos_ - 2);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (open_.empty() || open_.back() != name_hash(name)) return fail(XmlFailure::Malformed);
  open_.pop_back();
  pos_ = close + 1;
  XmlEvent e;
  e.kind = XmlEvent::Kind::End;
  e.name = local_part(name);
  return e;
}

// ---- ElementText

void ElementText::clear() {
  text_.clear();
  in_node_ = false;
  children_ = 0;
}

void ElementText::close_node(bool at_end) {
  if (!in_node_) return;
  in_node_ = false;
  // A blank text node is kept only when it comes first and the element's end follows it.
  if (!node_cdata_ && node_blank_ && !(children_ == 0 && at_end)) {
    text_.resize(node_begin_);
    return;
  }
  ++children_;
}

void ElementText::on_event(const XmlEvent& e, std::size_t depth_now, std::size_t depth) {
  switch (e.kind) {
    case XmlEvent::Kind::Start:
      if (depth_now == depth + 1) {
        close_node(false);
        ++children_;
      }
      break;
    case XmlEvent::Kind::Text:
      if (depth_now != depth) break;
      if (e.node_start) {
        close_node(false);
        in_node_ = true;
        node_begin_ = text_.size();
        node_blank_ = e.blank;
        node_cdata_ = e.cdata;
      } else {
        node_blank_ = node_blank_ && e.blank;
      }
      text_ += e.text;
      break;
    case XmlEvent::Kind::End:
      if (depth_now == depth - 1) close_node(true);
      break;
    case XmlEvent::Kind::Skipped:
      if (depth_now == depth) close_node(false);
      break;
    default:
      break;
  }
}

}  // namespace nvs::xlsx
