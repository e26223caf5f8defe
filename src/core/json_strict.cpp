/*
 * Reads JSON with a builder that stops at a repeated key, and writes values back with its own
 * number and string formatting. Reading goes through read_json_tree; when the builder has recorded
 * a repeated key, its name replaces the general failure text. Writing keeps a stack of open
 * containers and sends each leaf to write_json_scalar, where floats get the fewest digits that
 * still read back to the same value. The float forms share that formatter but choose their digits
 * at single precision.
 */
#include "core/json_strict.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace nvs {

namespace {

// The tree of the strict form: a key given twice in one object stops the reading at once.
class StrictTreeBuilder final : public JsonTreeBuilder {
 public:
  using JsonTreeBuilder::JsonTreeBuilder;

  // The base call comes first because it reports a repeat through repeated_key; the test after it
  // then sees the stored name and answers false in the same event. A refusal by the base, such as
  // a full ceiling, also stops here.
  bool key(std::string&& k) override { return JsonTreeBuilder::key(std::move(k)) && repeated_.empty(); }
  const std::string& repeated() const { return repeated_; }

 protected:
  void repeated_key(std::size_t, const std::string& key) override { repeated_ = key; }

 private:
  std::string repeated_;
};

// Expects a finite value with its sign already removed, since only digits are kept: 150 is printed
// as "1.5e+02" and gives "15" with exponent 2.
std::string shortest_digits(double value, int& exponent10, bool as_float) {
  // Scientific shortest form: "d.ddde±x"; returns the digits and the exponent of the first digit.
  char buf[64];
  // Precision decides the digits: 0.1f widened to double would print as 0.10000000149011612, but
  // narrowed back to float it prints as 1e-01.
  std::to_chars_result r =
      as_float
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  exponent10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits.push_back(s[i]);
  }
  return digits;
}

std::string format_shortest(double value, bool as_float) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit also catches negative zero, which a comparison with 0 would miss, so it is written
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  int exp10 = 0;
  const std::string digits = shortest_digits(value, exp10, as_float);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // These bounds choose between plain and exponent notation. For a double, 1e15 has point 16 and
  // is written out in full, while 1e16 becomes "1e16"; 0.00001 has point -4 and stays plain, while
  // 0.000001 has point -5 and becomes "1e-6".
  const int max_point = as_float ? 13 : 16;
  const int min_point = as_float ? -6 : -5;
  // Whole numbers: 1200 has digits "12" and point 4, so two zeros are added, giving "1200.0". The
  // ".0" makes it read back as a float, not an integer.
  if (point >= length && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace

Result<Json, JsonReadFailure> read_json_strict(std::string_view text, std::size_t ceiling) {
  StrictTreeBuilder builder(ceiling);
  auto tree = read_json_tree(text, builder);
  // A syntax, depth or ceiling failure with no recorded key passes through with its own kind and
  // text.
  if (!tree && !builder.repeated().empty())
    return err(
        JsonReadFailure{JsonReadFailure::Kind::Refused, "duplicate field `" + builder.repeated() + "`"});
  return tree;
}

Result<Json, std::string> parse_json_strict(std::string_view text, std::size_t ceiling) {
  auto tree = read_json_strict(text, ceiling);
  if (!tree) return err(std::move(tree.error().text));
  return std::move(*tree);
}

Result<Json, std::string> parse_json_strict(std::string_view text) {
  return parse_json_strict(text, json_answer_ceiling(text.size()));
}

std::string unknown_field_text(std::string_view key, std::initializer_list<std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, expected ";
  if (expected.size() == 0) return out + "nothing";
  if (expected.size() > 1) out += "one of ";
  bool first = true;
  for (std::string_view name : expected) {
    if (!first) out += ", ";
    first = false;
    out += "`" + std::string(name) + "`";
  }
  return out;
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative and pass for a
    // control character below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string format_json_f64(double value) { return format_shortest(value, false); }

std::string format_json_f32(float value) { return format_shortest(static_cast<double>(value), true); }

// Goes through the shortest float text to get the double nearest to it: 0.1f gives 0.1, where a
// plain cast gives 0.10000000149011612.
double json_f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

namespace {

// Takes leaves only: an array or object would fall to the default and be written as null.
void write_json_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_json_f64(value.get<double>());
      break;
    case Json::value_t::string:
      write_json_string(out, value.get_ref<const std::string&>());
      break;
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

// One open array or object: where its walk stands.
struct OpenContainer {
  const Json* value;
  Json::const_iterator next;
  bool first = true;
};

}  // namespace

// Walks with a stack of its own rather than the call stack: a value of any depth is written.
void write_json_exact(std::string& out, const Json& value) {
  std::vector<OpenContainer> open;
  // Writes a leaf whole, but only the opening bracket of a container; the loop below writes its
  // members and closing bracket. A leaf at the root leaves the stack empty, so the loop never
  // runs.
  auto enter = [&](const Json& v) {
    if (!v.is_structured()) {
      write_json_scalar(out, v);
      return;
    }
    out.push_back(v.is_array() ? '[' : '{');
    open.push_back({&v, v.cbegin()});
  };
  enter(value);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    // An empty container arrives here at once and gives "[]" or "{}".
    if (top.next == top.value->cend()) {
      out.push_back(top.value->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    // Advances before entering the child, so the walk resumes at the next sibling once the child
    // is popped. The copied iterator points into the tree, so it stays valid when the stack
    // reallocates.
    const auto item = top.next++;
    if (top.value->is_object()) {
      write_json_string(out, item.key());
      out.push_back(':');
    }
    enter(*item);  // may grow `open`: `top` is not used after this
  }
}

std::string write_json_exact(const Json& value) {
  std::string out;
  write_json_exact(out, value);
  return out;
}

}  // namespace nvs
