/*
 * Decodes the escapes of cell texts and fills the shared-string table. read_shared_strings walks
 * the part's XML events, hands those inside an <si> to one reused RichText, and at the closing tag
 * decodes the gathered text onto the end of the table. Decoding waits until then so that an escape
 * lying across two pieces of text is whole. The table is compared with the memory room while it
 * grows, and charged once, when the walk is over.
 */
#include "xlsx/strings.h"

#include <algorithm>
#include <limits>

#include "core/utf8.h"

namespace nvs::xlsx {

namespace {

// Code units escaped as "_xHHHH_" in cell texts.
std::optional<char32_t> escaped_unit(std::string_view s, std::size_t i) {
  // An escape is exactly seven bytes: "_x000D_" gives 13. The length is tested first, so the
  // indexing after it stays inside the text.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
  // from_chars stops at the first character that is not a hex digit, so the end pointer tells
  // whether all four were read: "_x00G0_" is no escape and stays as written.
  if (ec != std::errc{} || p != s.data() + i + 6) return std::nullopt;
  return char32_t(v);
}

}  // namespace

void append_unescaped(std::string& out, std::string_view text) {
  if (text.find("_x") == std::string_view::npos) {
    out += text;
    return;
  }
  // What an escape produced is not scanned again: "_x005F_x000D_" becomes the literal text
  // "_x000D_".
  for (std::size_t i = 0; i < text.size();) {
    auto unit = escaped_unit(text, i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    i += 7;
    char32_t cp = *unit;
    // A high surrogate needs its partner right after it: "_xD83D__xDE00_" gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. Any other escape found there is not consumed, and the loop decodes it
    // on its own.
    if (cp >= 0xD800 && cp < 0xDC00) {
      auto low = escaped_unit(text, i);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    utf8::append(out, cp);
  }
}

std::string unescape_text(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  append_unescaped(out, text);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void RichText::begin(std::size_t depth) {
  depth_ = depth;
  text_.clear();
  in_run_ = false;
  collecting_ = false;
}

void RichText::on_event(const XmlEvent& e) {
  const std::size_t d = e.depth;
  // Text comes at the depth of its element and End at the depth of the parent, so <t> closes at
  // t_depth_ - 1. Text of elements nested in <t> is deeper and left out.
  if (collecting_) {
    if (e.kind == XmlEvent::Kind::Text && d == t_depth_) text_ += e.text;
    if (e.kind == XmlEvent::Kind::End && d == t_depth_ - 1) collecting_ = false;
    return;
  }
  if (e.kind == XmlEvent::Kind::Start && d == depth_ + 1) {
    // A child other than <r> clears in_run_, so the <t> inside a phonetic <rPh> is not collected.
    in_run_ = e.name == "r";
    collecting_ = e.name == "t";
  } else if (e.kind == XmlEvent::Kind::Start && in_run_ && d == depth_ + 2 && e.name == "t") {
    collecting_ = true;
  } else if (e.kind == XmlEvent::Kind::End && d == depth_) {
    in_run_ = false;
  }
  if (collecting_) t_depth_ = d;
}

Result<void, XlsxError> read_shared_strings(Archive& archive, const std::string& part, const Limits& limits,
                                            HeldMemory& memory, SharedStrings& table) {
  if (!archive.locate(part)) return {};
  table.text.clear();
  table.ends.clear();
  std::optional<XlsxError> found;
  bool in_sst = false, sst_seen = false, in_si = false;
  RichText rich;
  auto read = walk_part(archive, part, true, found, [&](const XmlEvent& e) {
    const auto d = e.depth;
    if (in_si) {
      rich.on_event(e);
      if (table.bytes() + rich.size() > memory.room()) found = memory.over();
      if (e.kind != XmlEvent::Kind::End || d != 1) return;
      in_si = false;
      const std::string& s = rich.raw();  // decoded, never longer: the room below holds it
      // Grown by hand so that the budget is checked before the allocation: 90 bytes in a capacity
      // of 100 plus a text of 30 ask for 200. The 32-bit offsets in `ends` cap the total length.
      if (table.text.size() + s.size() > table.text.capacity()) {
        const std::size_t grown = std::max(table.text.capacity() * 2, table.text.size() + s.size());
        if (grown + table.ends.capacity() * sizeof(std::uint32_t) > memory.room() ||
            table.text.size() + s.size() > std::numeric_limits<std::uint32_t>::max()) {
          found = memory.over();
          return;
        }
        table.text.reserve(grown);
      }
      append_unescaped(table.text, s);
      table.ends.push_back(std::uint32_t(table.text.size()));
      // push_back may have enlarged `ends`, which the test above counted at its old capacity.
      if (table.bytes() > memory.room()) found = memory.over();
      return;
    }
    if (e.kind == XmlEvent::Kind::End && d == 0) in_sst = false;
    if (e.kind != XmlEvent::Kind::Start) return;
    if (d == 1 && !sst_seen && e.name == "sst") {
      in_sst = sst_seen = true;
      const auto announced = parse_uint<std::size_t>(e.attributes.get_or_empty("uniqueCount"));
      // A count over the limit, or whose offsets would take more than half the room, is ignored;
      // `ends` then grows as strings arrive.
      if (announced && *announced <= limits.max_shared_strings &&
          *announced * sizeof(std::uint32_t) <= memory.room() / 2)
        table.ends.reserve(*announced);
    }
    if (d == 2 && in_sst && e.name == "si") {
      if (table.ends.size() >= limits.max_shared_strings) {
        found = XlsxError{XlsxErrorKind::LimitExceeded,
                          "plus de " + std::to_string(limits.max_shared_strings) + " chaînes partagées"};
        return;
      }
      in_si = true;
      rich.begin(d);
    }
  });
  if (!read) return err(std::move(read.error()));
  if (!*read) return {};
  return memory.hold(table.bytes());
}

}  // namespace nvs::xlsx
