#pragma once
// JSON text read from outside in bounded memory: a reader that reports the values as events, decoding
// each string once into its own buffer and copying nothing else of the text, and a tree builder that
// counts the memory its tree takes and stops at a ceiling. A hostile text (an endless string, a
// million tiny values, arrays nested to the limit) therefore costs at most its ceiling, and a
// complaint quotes a few characters of it, never the whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/json_read.h"
#include "core/result.h"

namespace nvs {

// The values of a JSON text in reading order. A handler answering false stops the reading.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_float(double value) = 0;
  virtual bool string(std::string&& value) = 0;
  virtual bool key(std::string&& key) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

struct JsonReadFailure {
  enum class Kind {
    Syntax,    // not JSON: `text` names the byte and the reason
    TooDeep,   // a container deeper than the limit: `text` is json_nesting_complaint()
    Refused,   // a handler answered false: its own complaint says why
    TooLarge,  // the tree would pass its ceiling: `text` is json_tree_ceiling_complaint()
  };
  Kind kind = Kind::Syntax;
  std::string text;
};

// Reads one JSON value (RFC 8259) with only white space around it (a leading byte-order mark is
// passed over). Integers keep their kind: non-negative ones unsigned, negative ones signed; one too
// large for 64 bits, or written with a fraction or an exponent, is a float; a float too large for a
// double is refused. Containers deeper than `max_depth` are refused before they open.
std::optional<JsonReadFailure> read_json_events(std::string_view text, JsonEvents& events,
                                                std::size_t max_depth = kMaxJsonNesting);

// The memory a tree read from a text of `text_bytes` may take: one and a half times the text, so
// that the text and its tree stay under three times the text with room for what else the request
// holds, and never less than a floor that the page's calls stay far under (thousands of values of
// any shape). A large call is one long text, whose tree takes about the text once.
inline constexpr std::size_t kJsonTreeFloor = 16u * 1024 * 1024;
inline std::size_t json_tree_ceiling(std::size_t text_bytes) {
  return std::max(text_bytes + text_bytes / 2, kJsonTreeFloor);
}
// The memory the tree of an outside answer or a stored document may take: the same ratio over a
// larger floor, so that an answer of any shape up to a few megabytes reads (an object of 160,000
// keys, 1.8 MB, takes about 35 MiB), while the host holding it stays far under 150 MB.
inline constexpr std::size_t kJsonAnswerFloor = 64u * 1024 * 1024;
inline std::size_t json_answer_ceiling(std::size_t text_bytes) {
  return std::max(text_bytes + text_bytes / 2, kJsonAnswerFloor);
}
// The memory a document of many small records (series of measurements, station records, change
// lists) may take: its tree, counted as the builder counts it, takes 5 to 13 times its text (a record
// of 20 short members the most), so such a reader allows 16 times its text, over the answers' floor.
inline constexpr std::size_t kJsonRecordsRatio = 16;
inline std::size_t json_records_ceiling(std::size_t text_bytes) {
  return std::max(kJsonRecordsRatio * text_bytes, kJsonAnswerFloor);
}
// "the values would take more than N MiB of memory" for a ceiling of N MiB.
std::string json_tree_ceiling_complaint(std::size_t ceiling);
// The same for the page: "plus de N Mio de mémoire".
std::string json_tree_ceiling_amount(std::size_t ceiling);

// Builds the tree of the events, counting the heap it allocates (values, strings, the storage of
// arrays and objects as it grows, malloc's own share) and refusing the event that would take it past
// `ceiling`. A key given twice in one object keeps its last value. Appending is constant time,
// whatever the size of the container.
class JsonTreeBuilder : public JsonEvents {
 public:
  explicit JsonTreeBuilder(std::size_t ceiling) : ceiling_(ceiling) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) override { return put(Json(v)); }
  bool number_integer(std::int64_t v) override { return put(Json(v)); }
  bool number_float(double v) override { return put(Json(v)); }
  bool string(std::string&& v) override;
  bool key(std::string&& k) override;
  bool start_object() override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array() override { return open(false); }
  bool end_array() override { return close(); }

  Json take() { return std::move(root_); }
  // True once an event was refused for the ceiling.
  bool over_ceiling() const { return over_; }
  std::size_t ceiling() const { return ceiling_; }
  // Counts `bytes` more against the ceiling; false (and over_ceiling()) when they do not fit.
  bool charge(std::size_t bytes);
  // Counts a block of `bytes` charged before as freed: only a large one, which goes back to the
  // system at once (a smaller one may stay resident in malloc's arena).
  void release_block(std::size_t bytes);

 protected:
  // Called for a key already present in the object open at `depth` (0 is the root); the new value
  // replaces the old one.
  virtual void repeated_key(std::size_t /*depth*/, const std::string& /*key*/) {}

  // Open containers (0 is the root), and for each the last key read in it (empty in arrays).
  std::size_t depth() const { return open_.size(); }
  bool object_at(std::size_t depth) const { return open_[depth].value->is_object(); }
  const std::string& key_at(std::size_t depth) const;

 private:
  struct Open {
    Json* value;
    std::string key;            // the key read in an object, until its value is placed
    bool key_pending = false;
    std::size_t member = 0;     // the member that received the last value
    bool repeated = false;      // the pending key names a member already there
    // Keys of an object past kSmallObject members and their place, to find a repeated one at once.
    std::unordered_map<std::string, std::size_t> index;
  };

  bool put(Json value);
  bool open(bool object);
  bool close();
  Json* append_to_array(Json& array, Json&& value);
  Json* append_to_object(Open& object, Json&& value);
  bool index_members(Open& object);

  std::size_t ceiling_;
  std::size_t used_ = 0;
  bool over_ = false;
  Json root_;
  std::vector<Open> open_;
};

// The tree of a JSON text, read with read_json_events and JsonTreeBuilder under json_tree_ceiling of
// the text. The failure's text names the byte, the nesting or the ceiling.
Result<Json, JsonReadFailure> read_json_tree(std::string_view text);
// The same with a builder of the caller's (its own ceiling, its own rule for a key given twice).
Result<Json, JsonReadFailure> read_json_tree(std::string_view text, JsonTreeBuilder& builder);

}  // namespace nvs
