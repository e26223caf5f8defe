/*
 * Splits a call body into name, arguments and file, then puts the file where the arguments mark
 * its place. JoinedCallReader takes chunks of any size through feed; finish then checks the parts
 * and hands them out, or reports the error that feed kept. The placing functions search the
 * argument tree for mark objects and go on only when there is exactly one. Text and bytes share
 * that search, but bytes also need a path made of object members alone.
 */
#include "shell/joined_text.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "core/utf8.h"

namespace nvs::shell {

namespace {

// The name line is short; the arguments beside a file hold only a few fields.
constexpr std::size_t kMaxNameLine = 4096;
constexpr std::size_t kMaxArgsLine = 1024 * 1024;

// The value under the key is not looked at; a second member beside it makes the object ordinary
// data.
bool is_mark(const Json& v, std::string_view key) {
  return v.is_object() && v.size() == 1 && v.contains(std::string(key));
}

// The pointer leads into the searched tree, so it holds only while that tree stays unchanged
// around it.
struct Mark {
  Json* value;
  std::string path;  // object members from the top, joined by '.'; empty under a list
};

// The marks `key` under `v`, at most two (one more than allowed is enough to refuse). `path` is the
// place of `v`, none once inside a list.
void find_marks(Json& v, std::string_view key, const std::optional<std::string>& path, std::vector<Mark>& found) {
  if (found.size() > 1) return;
  if (is_mark(v, key)) {
    found.push_back({&v, path.value_or("")});
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::optional<std::string> inner;
      // For {"payload":{"bytes":MARK}} the path grows from "" to "payload" to "payload.bytes".
      if (path) inner = path->empty() ? it.key() : *path + "." + it.key();
      find_marks(it.value(), key, inner, found);
    }
  } else if (v.is_array()) {
    // Items of a list get no path, and neither does anything below them, since member names alone
    // could not lead there.
    for (auto& child : v) find_marks(child, key, std::nullopt, found);
  }
}

std::vector<Mark> marks_of(Json& args, std::string_view key) {
  std::vector<Mark> found;
  find_marks(args, key, std::string(), found);
  return found;
}

}  // namespace

std::optional<JoinedKind> joined_kind(std::string_view content_type) {
  // A prefix match, so parameters after the type, such as "; charset=utf-8", are accepted.
  if (content_type.starts_with(kJoinedTextType)) return JoinedKind::Text;
  if (content_type.starts_with(kJoinedBytesType)) return JoinedKind::Bytes;
  return std::nullopt;
}

JoinedCallReader::JoinedCallReader(std::size_t announced, JoinedKind kind)
    : announced_(announced), joined_(kind == JoinedKind::Text ? Joined(std::string()) : Joined(JoinedBytes())) {}

bool JoinedCallReader::feed(const char* data, std::size_t size) {
  if (!error_.empty()) return false;
  // One chunk may hold both lines and the start of the file, or only part of a line. With "a", a
  // break, {}, a break and xyz in one chunk, two rounds take the lines and leave size at 3 for the
  // file.
  while (size > 0 && newlines_ < 2) {
    std::string& line = newlines_ == 0 ? name_ : args_;
    const std::size_t limit = newlines_ == 0 ? kMaxNameLine : kMaxArgsLine;
    const auto* eol = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t part = eol ? static_cast<std::size_t>(eol - data) : size;
    // Checked before appending, so a line without a break cannot grow past its limit over many
    // chunks.
    if (line.size() + part > limit) {
      error_ = newlines_ == 0 ? "malformed call" : "arguments too large beside a joined text";
      return false;
    }
    line.append(data, part);
    if (!eol) return true;
    ++newlines_;
    data += part + 1;
    size -= part + 1;
  }
  if (size == 0) return true;
  std::visit(
      [&](auto& file) {
        using Unit = typename std::decay_t<decltype(file)>::value_type;
        if (file.empty()) {
          // The 2 counts the line breaks, which neither line stores: 100 bytes announced, a name
          // of 13 and arguments of 20 reserve 65.
          const std::size_t head = name_.size() + args_.size() + 2;
          if (announced_ > head) file.reserve(announced_ - head);
        }
        const auto* from = reinterpret_cast<const Unit*>(data);
        file.insert(file.end(), from, from + size);
      },
      joined_);
  return true;
}

Result<JoinedCallReader::Call, std::string> JoinedCallReader::finish() {
  if (!error_.empty()) return err(error_);
  if (newlines_ < 2) return err(std::string("malformed call"));
  Json name;
  try {
    name = Json::parse(name_);
  } catch (const std::exception&) {
    return err(std::string("malformed call"));
  }
  if (!name.is_string()) return err(std::string("malformed call"));
  // Checked on the whole text, because a chunk can end in the middle of a character.
  if (const auto* text = std::get_if<std::string>(&joined_); text && !utf8::is_valid(*text))
    return err(std::string("the joined text is not UTF-8"));
  // The arguments and the file are moved out, so finish can give the call only once.
  return Call{name.get<std::string>(), std::move(args_), std::move(joined_)};
}

Result<void, std::string> place_joined_text(Json& args, std::string&& text) {
  auto marks = marks_of(args, kJoinedTextKey);
  if (marks.size() != 1)
    return err(std::string(marks.empty() ? "le texte joint n'a pas de place marquée dans les arguments"
                                         : "les arguments marquent plusieurs places pour le texte joint"));
  *marks.front().value = Json(std::move(text));
  return {};
}

namespace {

// The one place the arguments mark for joined bytes: a member of objects, outside any list.
Result<Mark, std::string> bytes_mark(Json& args) {
  auto marks = marks_of(args, kJoinedBytesKey);
  if (marks.size() != 1)
    return err(std::string(marks.empty() ? "les octets joints n'ont pas de place marquée dans les arguments"
                                         : "les arguments marquent plusieurs places pour les octets joints"));
  // The path is also empty when the arguments as a whole are the mark, so that is refused here
  // too.
  if (marks.front().path.empty())
    return err(std::string("la place des octets joints doit être un champ des arguments, hors d'une liste"));
  return std::move(marks.front());
}

}  // namespace

Result<std::string, std::string> take_joined_bytes_place(Json& args) {
  auto mark = bytes_mark(args);
  if (!mark) return err(std::move(mark.error()));
  *mark->value = Json::array();
  return std::move(mark->path);
}

Result<void, std::string> place_joined(Json& args, Joined&& joined) {
  if (auto* text = std::get_if<std::string>(&joined)) return place_joined_text(args, std::move(*text));
  auto mark = bytes_mark(args);
  if (!mark) return err(std::move(mark.error()));
  Json bytes = Json::array();
  for (auto b : std::get<JoinedBytes>(joined)) bytes.push_back(b);
  *mark->value = std::move(bytes);
  return {};
}

}  // namespace nvs::shell
