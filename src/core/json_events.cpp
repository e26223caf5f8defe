/*
 * Reads JSON text in one pass and reports each key, value and container boundary to a handler,
 * which can stop the reading by returning false. One such handler builds a Json tree while
 * charging an estimate of its heap use against a ceiling. The reader owns syntax, depth and byte
 * positions; the builder owns the tree, its stack of open containers and the repeated keys.
 * read_json_tree joins them and turns a refusal caused by the ceiling into a TooLarge failure. The
 * builder relies on the reader's order: a key before each member's value, and each close matching
 * the last open.
 */
#include "core/json_events.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/helpers.h"
#include "core/utf8.h"

namespace nvs {

namespace {

// What a complaint quotes of the text where reading stopped.
constexpr std::size_t kNearChars = 16;

// Whether the 8 bytes at `p` are all ASCII from the space on and none is a backslash or a quote.
inline bool plain_ascii8(const char* p) {
  // Copied with memcpy because `p` may be unaligned; the caller makes sure 8 bytes are there.
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Each byte is tested through its top bit: 0x0A - 0x20 borrows and leaves 0xEA, top bit set,
  // while 0x41 - 0x20 leaves 0x21, top bit clear. A borrow can wrongly mark the next byte, but
  // only when a lower byte is a real hit, so the answer for the whole word stays right.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  // The XOR turns a backslash into zero, and zero is what the next line detects, by the same
  // borrow.
  const std::uint64_t slashes = w ^ (ones * '\\');
  const std::uint64_t backslash = (slashes - ones) & ~slashes;
  // `w` itself brings in the bytes from 0x80 up, whose top bit is already set.
  return ((w | below_space | backslash) & highs) == 0;
}

// Each digit shifts the earlier ones up by four bits: "00E9" gives 0xE9. None when fewer than four
// characters remain or one is not a hexadecimal digit.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keeps its nesting in open_ instead of one call per level until the close: value() recurses only
// through containers that open directly at their first member, and run() handles all that follows.
// The recursion is therefore bounded by max_depth_. Methods return false once reading must stop,
// with the reason in failure_.
class Reader {
 public:
  Reader(std::string_view text, JsonEvents& events, std::size_t max_depth)
      : text_(text), events_(events), max_depth_(max_depth) {}

  std::optional<JsonReadFailure> run() {
    // A UTF-8 byte order mark is skipped, but positions in messages still count its 3 bytes.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_space();
    if (!value()) return std::move(failure_);
    // Each turn handles either one closing bracket or one comma with the value after it. When
    // nothing is open any more, the top-level value is complete.
    for (;;) {
      skip_space();
      if (open_.empty()) break;
      if (!after_value()) return std::move(failure_);
    }
    // Refuses a second value: `1 2` fails at byte 2.
    if (pos_ != text_.size()) return syntax(pos_, "unexpected content after the value");
    return std::nullopt;
  }

 private:
  // After a value inside a container: a separator and the next member, or the container's end.
  bool after_value() {
    if (pos_ >= text_.size()) return fail_syntax(pos_, open_.back() ? "unterminated object" : "unterminated array");
    const char c = text_[pos_];
    const bool object = open_.back();
    // Only the bracket of the innermost container closes it: `[1}` ends in the complaint below.
    if (c == (object ? '}' : ']')) {
      ++pos_;
      open_.pop_back();
      return handled(object ? events_.end_object() : events_.end_array());
    }
    if (c != ',') return fail_syntax(pos_, object ? "expected ',' or '}'" : "expected ',' or ']'");
    ++pos_;
    skip_space();
    if (object && !member_key()) return false;
    // A comma must be followed by a value, so `[1,]` fails here with "expected a value", and
    // `{"a":1,}` has already failed in member_key.
    return value();
  }

  // `"key"` then `:`, then white space.
  bool member_key() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail_syntax(pos_, "expected a key");
    std::string k;
    if (!string_at(k)) return false;
    // The handler gets the key before the colon is checked, so it may see a key whose value never
    // comes.
    if (!handled(events_.key(std::move(k)))) return false;
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail_syntax(pos_, "expected ':'");
    ++pos_;
    skip_space();
    return true;
  }

  // Reads a scalar or an empty container whole, but of any other container only the opening and
  // the first member; after_value does the rest. On success pos_ is just past what was read.
  bool value() {
    if (pos_ >= text_.size()) return fail_syntax(pos_, "expected a value");
    switch (text_[pos_]) {
      case '{':
      case '[': {
        const bool object = text_[pos_] == '{';
        // Tested before the container is reported or pushed: with a maximum of 2, the third
        // bracket of `[[[` is refused. A maximum of 0 admits scalars only.
        if (open_.size() >= max_depth_) {
          failure_ = JsonReadFailure{JsonReadFailure::Kind::TooDeep, json_nesting_complaint()};
          return false;
        }
        ++pos_;
        if (!handled(object ? events_.start_object() : events_.start_array())) return false;
        open_.push_back(object);
        skip_space();
        // An empty container must be closed here, since what follows demands a first member.
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          open_.pop_back();
          return handled(object ? events_.end_object() : events_.end_array());
        }
        // Groups as `(!object || member_key()) ? value() : false`: an array goes straight to its
        // first value, an object needs its key first.
        return !object || member_key() ? value() : false;
      }
      case '"': {
        std::string s;
        return string_at(s) && handled(events_.string(std::move(s)));
      }
      case 't':
        return literal("true") && handled(events_.boolean(true));
      case 'f':
        return literal("false") && handled(events_.boolean(false));
      case 'n':
        return literal("null") && handled(events_.null());
      default:
        // Any character that starts no other value ends here too, and number() answers "expected a
        // value".
        return number();
    }
  }

  bool literal(std::string_view word) {
    // Only the word itself is compared: `truex` passes here and is refused at the `x` by whoever
    // reads on.
    if (text_.substr(pos_, word.size()) != word) return fail_syntax(pos_, "invalid literal");
    pos_ += word.size();
    return true;
  }

  // The string literal whose opening quote is at pos_, decoded into `out`.
  bool string_at(std::string& out) {
    const std::size_t open = pos_;
    const std::size_t close = json_string_end(text_, open + 1);
    if (close == std::string_view::npos) return fail_syntax(open, "missing closing quote");
    const std::string_view body = text_.substr(open + 1, close - open - 1);
    out.reserve(body.size());
    const std::size_t n = body.size();
    for (std::size_t i = 0; i < n;) {
      // A run of plain characters goes in one copy.
      const std::size_t run = i;
      while (i + 8 <= n && plain_ascii8(body.data() + i)) i += 8;
      // Finishes what the 8-byte steps left and checks multi-byte characters. It stops at a
      // backslash or a control character, the two cases handled after the copy.
      while (i < n) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c >= 0x20 && c < 0x80 && c != '\\') {
          ++i;
        } else if (c >= 0x80) {
          const auto ch = utf8::decode_at(body, i);
          if (!ch.valid) return fail_syntax(open + 1 + i, "invalid UTF-8 in a string");
          i += ch.length;
        } else {
          break;
        }
      }
      out.append(body.data() + run, i - run);
      if (i >= n) break;
      if (static_cast<unsigned char>(body[i]) < 0x20)
        return fail_syntax(open + 1 + i, "control character in a string (it must be escaped)");
      // Kept so that a complaint points to the backslash, not to the place reached inside the
      // escape.
      const std::size_t at = i;
      // A backslash at the very end gives '\0', which falls to "invalid escape" instead of reading
      // past the body.
      const char e = i + 1 < n ? body[i + 1] : '\0';
      i += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Searches `body`, not the full text, so the digits cannot run over the closing quote.
          const auto high = hex4(body, i);
          if (!high) return fail_syntax(open + 1 + at, "\\u must be followed by 4 hexadecimal digits");
          i += 4;
          char32_t code = *high;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail_syntax(open + 1 + at, "lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            const auto low = i + 6 <= n && body[i] == '\\' && body[i + 1] == 'u' ? hex4(body, i + 2) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
              return fail_syntax(open + 1 + at, "high surrogate without its low surrogate");
            i += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(out, code);
          break;
        }
        default:
          return fail_syntax(open + 1 + at, "invalid escape");
      }
    }
    pos_ = close + 1;
    return true;
  }

  bool number() {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail_syntax(start, "expected a value");
    const std::size_t int_start = pos_;
    // A leading zero ends the integer part: in `01` the 1 is left over and refused as unexpected
    // content.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < n && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= n || !is_digit(text_[pos_])) return fail_syntax(pos_, "expected a digit after the decimal point");
      while (pos_ < n && is_digit(text_[pos_])) ++pos_;
      is_float = true;
    }
    std::size_t exp_at = std::string_view::npos;
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // exp_at is the place just after the `e`, at the sign or first digit, where
      // decimal_magnitude starts reading.
      exp_at = ++pos_;
      if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= n || !is_digit(text_[pos_])) return fail_syntax(pos_, "expected a digit in the exponent");
      while (pos_ < n && is_digit(text_[pos_])) ++pos_;
      is_float = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // An integer too large for its 64-bit type is not an error: it falls through and is reported
    // as a double, as 18446744073709551616 is.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return handled(events_.number_integer(v));
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return handled(events_.number_unsigned(v));
      }
    }
    double v = 0;
    const auto read = std::from_chars(first, last, v, std::chars_format::general);
    // from_chars gives this same code for too large and too small and leaves `v` unset, so the
    // magnitude decides: 1e400 gives 400 and is refused, 1e-400 gives -400 and becomes zero.
    if (read.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(int_start, int_end, exp_at) >= 0) return fail_syntax(start, "number overflow");
      v = negative ? -0.0 : 0.0;  // too small for a double: zero, as strtod reads it
    } else if (read.ec != std::errc() || read.ptr != last) {
      return fail_syntax(start, "unreadable number");
    }
    return handled(events_.number_float(v));
  }

  // The power of ten of the first significant digit of a number out of a double's range.
  long long decimal_magnitude(std::size_t int_start, std::size_t int_end, std::size_t exp_at) const {
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
      std::size_t i = exp_at;
      const bool minus = text_[i] == '-';
      if (text_[i] == '+' || text_[i] == '-') ++i;
      // Digits stop being added once the exponent reaches a billion, so a very long one cannot
      // overflow; its sign and size still settle the matter.
      for (; i < text_.size() && is_digit(text_[i]); ++i)
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[i] - '0');
      if (minus) exponent = -exponent;
    }
    // An integer part other than a lone 0 starts with a significant digit: 123e400 gives 2 + 400 =
    // 402.
    if (!(int_end - int_start == 1 && text_[int_start] == '0'))
      return static_cast<long long>(int_end - int_start) - 1 + exponent;
    std::size_t zeros = 0;
    // Starts after the decimal point and counts the zeros before the first significant digit:
    // 0.001e-400 has two, giving -400 - 2 - 1 = -403.
    for (std::size_t i = int_end + 1; i < text_.size() && text_[i] == '0'; ++i) ++zeros;
    return exponent - static_cast<long long>(zeros) - 1;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Records a handler's refusal, with no text, unless a failure is already noted. Each event call
  // goes through here so that a stop leaves a reason in failure_.
  bool handled(bool accepted) {
    if (!accepted && !failure_) failure_ = JsonReadFailure{JsonReadFailure::Kind::Refused, {}};
    return accepted;
  }

  std::optional<JsonReadFailure> syntax(std::size_t at, std::string_view reason) {
    fail_syntax(at, reason);
    return std::move(failure_);
  }

  // Returns false in all cases, so a caller can write `return fail_syntax(...)`. `at` counts bytes
  // from the start of the text.
  bool fail_syntax(std::size_t at, std::string_view reason) {
    std::string text = "syntax error at byte " + to_decimal(at) + ": " + std::string(reason);
    if (at < text_.size()) {
      std::string near;
      // A UTF-8 character takes at most 4 bytes, so 64 bytes are enough for 16 characters, however
      // long the text is.
      push_first_chars(near, text_.substr(at, 4 * kNearChars), kNearChars);
      text += ", near «";
      for (const char ch : utf8::lossy(near)) {
        // Control characters are spelled out, a line feed as `<U+000A>`, to keep the message on
        // one line.
        if (static_cast<unsigned char>(ch) < 0x20) {
          char hex[12];
          std::snprintf(hex, sizeof hex, "<U+%04X>", static_cast<unsigned>(static_cast<unsigned char>(ch)));
          text += hex;
        } else {
          text += ch;
        }
      }
      text += "»";
    } else {
      text += " (end of the text)";
    }
    failure_ = JsonReadFailure{JsonReadFailure::Kind::Syntax, std::move(text)};
    return false;
  }

  std::string_view text_;
  JsonEvents& events_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;  // per open container: an object
  std::optional<JsonReadFailure> failure_;
};

// Heap figures of the tree: malloc's share of each block, the objects nlohmann allocates for a
// string, an array or an object, and the storage of one element of each.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kStringObject = sizeof(std::string) + kBlock;
constexpr std::size_t kContainerObject = sizeof(Json::array_t) + kBlock;
constexpr std::size_t kMember = sizeof(Json::object_t::value_type);
constexpr std::size_t kSeenEntry = 64;  // a node of the repeated-key index, its key aside
// Up to this many members, a repeated key is looked for one by one; a larger object uses an index.
constexpr std::size_t kSmallObject = 16;
// glibc's largest mmap threshold: a freed block below it may stay resident in its arena, so it stays
// counted; a larger one goes back to the system at once.
constexpr std::size_t kReturnedBlock = 32u * 1024 * 1024;


// The heap a text of this capacity holds beyond its object (none while it fits inside it).
std::size_t text_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kBlock : 0; }

}  // namespace

std::optional<JsonReadFailure> read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
  return Reader(text, events, max_depth).run();
}

// The division rounds down: a ceiling of 1.5 MiB is written as 1.
std::string json_tree_ceiling_complaint(std::size_t ceiling) {
  return "the values would take more than " + to_decimal(ceiling / (1024 * 1024)) + " MiB of memory";
}

std::string json_tree_ceiling_amount(std::size_t ceiling) {
  return "plus de " + to_decimal(ceiling / (1024 * 1024)) + " Mio de mémoire";
}

bool JsonTreeBuilder::charge(std::size_t bytes) {
  // Compares with what is left, since `used_ + bytes` could overflow. This needs used_ never to
  // exceed ceiling_, which holds because it is raised only after the test.
  if (bytes > ceiling_ - used_) {
    over_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

void JsonTreeBuilder::release_block(std::size_t bytes) {
  // Smaller blocks stay counted. The amount includes the kBlock charged with the block, and min
  // keeps used_ from going below zero.
  if (bytes >= kReturnedBlock) used_ -= std::min(used_, bytes + kBlock);
}

bool JsonTreeBuilder::string(std::string&& v) {
  if (!charge(kStringObject + text_heap(v))) return false;
  return put(Json(std::move(v)));
}

// Names the member at one nesting level: the key just read while its value is awaited, otherwise
// the member last written. Empty for an array or an object without members. The reference may lead
// into the builder, so use it before the next event.
const std::string& JsonTreeBuilder::key_at(std::size_t depth) const {
  static const std::string none;
  const Open& o = open_[depth];
  if (!o.value->is_object()) return none;
  if (o.key_pending) return o.key;
  const auto& members = o.value->get_ref<const Json::object_t&>();
  return o.member < members.size() ? members.begin()[o.member].first : none;
}

// Must come while an object is innermost, as open_.back() is used as one. The key waits in the
// Open record until put() brings its value.
bool JsonTreeBuilder::key(std::string&& k) {
  Open& object = open_.back();
  if (!charge(text_heap(k))) return false;
  object.key = std::move(k);
  object.key_pending = true;
  auto& members = object.value->get_ref<Json::object_t&>();
  object.repeated = false;
  if (members.size() <= kSmallObject) {
    const auto it = members.find(object.key);
    object.repeated = it != members.end();
    // The position is noted so that append_to_object can replace the value in place.
    if (object.repeated) object.member = static_cast<std::size_t>(it - members.begin());
  } else if (const auto it = object.index.find(object.key); it != object.index.end()) {
    object.repeated = true;
    object.member = it->second;
  }
  if (object.repeated) repeated_key(open_.size() - 1, object.key);
  return true;
}

bool JsonTreeBuilder::open(bool object) { return put(object ? Json::object() : Json::array()); }

bool JsonTreeBuilder::close() {
  // Only the record goes; the container already sits in its parent or in root_.
  open_.pop_back();
  return true;
}

bool JsonTreeBuilder::put(Json value) {
  if (value.is_structured() && !charge(kContainerObject)) return false;
  Json* slot = nullptr;
  if (open_.empty()) {
    root_ = std::move(value);
    slot = &root_;
  } else if (open_.back().value->is_array()) {
    slot = append_to_array(*open_.back().value, std::move(value));
  } else {
    slot = append_to_object(open_.back(), std::move(value));
  }
  if (!slot) return false;
  // The record points to the value inside its parent. That pointer holds because new values go to
  // the innermost container alone, so the parent's storage cannot move while this one is open.
  if (slot->is_structured()) open_.push_back(Open{slot, {}, false, 0, false, {}});
  return true;
}

Json* JsonTreeBuilder::append_to_array(Json& array, Json&& value) {
  auto& items = array.get_ref<Json::array_t&>();
  if (items.size() == items.capacity()) {
    // The vector doubles: both blocks are held while the items move, then the old one goes.
    const std::size_t before = items.capacity();
    const std::size_t grown = std::max<std::size_t>(1, 2 * before);
    // Charged before reserving, so a refusal comes before the memory is taken. Capacities run 1,
    // 2, 4, 8.
    if (!charge(grown * sizeof(Json) + kBlock)) return nullptr;
    items.reserve(grown);
    release_block(before * sizeof(Json));
  }
  items.push_back(std::move(value));
  return &items.back();
}

Json* JsonTreeBuilder::append_to_object(Open& object, Json&& value) {
  auto& members = object.value->get_ref<Json::object_t&>();
  object.key_pending = false;
  // The last value wins but keeps the first one's position: `{"a":1,"b":2,"a":3}` becomes a:3,
  // b:2.
  if (object.repeated) {
    // The new value takes the old one's place.
    Json& slot = members.begin()[object.member].second;
    slot = std::move(value);
    return &slot;
  }
  if (members.size() == members.capacity()) {
    // The members are pairs with a constant key, which the vector would copy, values and all, when it
    // grows: they are moved into a larger one here, only their keys copied.
    const std::size_t before = members.capacity();
    const std::size_t grown = std::max<std::size_t>(4, 2 * before);
    if (!charge(grown * kMember + kBlock)) return nullptr;
    Json::object_t larger;
    larger.reserve(grown);
    for (auto& member : members) larger.emplace_back(member.first, std::move(member.second));
    members.swap(larger);
    release_block(before * kMember);
  }
  members.emplace_back(std::move(object.key), std::move(value));
  // From here key_at finds the name among the members, the key in `object` having been moved away.
  object.member = members.size() - 1;
  // The 17th member brings in the index, filled with all 17; each later one adds a single entry.
  if (members.size() > kSmallObject && !index_members(object)) return nullptr;
  return &members.back().second;
}

// Adds the members not yet in the object's index.
bool JsonTreeBuilder::index_members(Open& object) {
  const auto& members = object.value->get_ref<const Json::object_t&>();
  // The index size is also the position of the first member not yet indexed. This works because
  // the members' keys are distinct: a repeated key replaces a value and adds no member.
  for (std::size_t i = object.index.size(); i < members.size(); ++i) {
    const std::string& key = members.begin()[i].first;
    if (!charge(kSeenEntry + text_heap(key))) return false;
    object.index.emplace(key, i);
  }
  return true;
}

Result<Json, JsonReadFailure> read_json_tree(std::string_view text) {
  // The ceiling is computed from the length of the text, so a longer text may build a larger tree.
  JsonTreeBuilder builder(json_tree_ceiling(text.size()));
  return read_json_tree(text, builder);
}

Result<Json, JsonReadFailure> read_json_tree(std::string_view text, JsonTreeBuilder& builder) {
  // The reader knows only that its handler refused; over_ceiling() tells whether memory was the
  // reason. The tree is taken only after the whole text has been read.
  if (auto failure = read_json_events(text, builder)) {
    if (builder.over_ceiling())
      return err(
          JsonReadFailure{JsonReadFailure::Kind::TooLarge, json_tree_ceiling_complaint(builder.ceiling())});
    return err(std::move(*failure));
  }
  return builder.take();
}

}  // namespace nvs
