#include "shell/joined_text.h"

#include <cstring>
#include <vector>
#include <utility>

#include "core/utf8.h"

namespace nvs::shell {

namespace {

// The name line is short; the arguments beside a text hold only a few fields.
constexpr std::size_t kMaxNameLine = 4096;
constexpr std::size_t kMaxArgsLine = 1024 * 1024;

bool is_mark(const Json& v) {
  return v.is_object() && v.size() == 1 && v.contains(std::string(kJoinedTextKey));
}

// The marks under `v`, at most two (one more than allowed is enough to refuse).
void find_marks(Json& v, std::vector<Json*>& found) {
  if (found.size() > 1) return;
  if (is_mark(v)) {
    found.push_back(&v);
    return;
  }
  if (v.is_object() || v.is_array())
    for (auto& child : v) find_marks(child, found);
}

}  // namespace

bool JoinedCallReader::feed(const char* data, std::size_t size) {
  if (!error_.empty()) return false;
  while (size > 0 && newlines_ < 2) {
    std::string& line = newlines_ == 0 ? name_ : args_;
    const std::size_t limit = newlines_ == 0 ? kMaxNameLine : kMaxArgsLine;
    const auto* eol = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t part = eol ? static_cast<std::size_t>(eol - data) : size;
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
  if (text_.empty()) {
    const std::size_t head = name_.size() + args_.size() + 2;
    if (announced_ > head) text_.reserve(announced_ - head);
  }
  text_.append(data, size);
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
  if (!utf8::is_valid(text_)) return err(std::string("the joined text is not UTF-8"));
  return Call{name.get<std::string>(), std::move(args_), std::move(text_)};
}

Result<void, std::string> place_joined_text(Json& args, std::string&& text) {
  std::vector<Json*> marks;
  find_marks(args, marks);
  if (marks.size() != 1)
    return err(std::string(marks.empty() ? "le texte joint n'a pas de place marquée dans les arguments"
                                         : "les arguments marquent plusieurs places pour le texte joint"));
  *marks.front() = Json(std::move(text));
  return {};
}

}  // namespace nvs::shell
