#include "app/command_args.h"
#include "core/json_read.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "core/helpers.h"
#include "core/time_format.h"

namespace nvs {


std::span<const std::string_view> streamed_byte_arrays(std::string_view command) {
  static constexpr std::string_view kAnalyze[] = {"bytes"};
  static constexpr std::string_view kImport[] = {"payload.bytes"};
  if (command == "analyze_elitech_xlsx") return kAnalyze;
  if (command == "import_elitech_xlsx") return kImport;
  return {};
}

Result<CommandArgs, std::string> CommandArgs::parse(std::string_view command, std::string_view json_text) {
  CommandArgs args;
  args.command_ = std::string(command);
  const auto byte_paths = streamed_byte_arrays(command);
  // Per container depth (the parser's depth of its start): whether it is an object, the last key
  // read in it, and every key read in it. Depths stay right even inside discarded values, whose
  // end events the parser does not report.
  std::vector<char> is_object;
  std::vector<std::string> last_key;
  std::vector<std::set<std::string>> keys;
  StreamedBytes* capture = nullptr;  // the byte array being read
  int capture_depth = -1;
  auto& duplicates = args.duplicates_;
  auto reach = [&](int depth) {
    const auto n = static_cast<std::size_t>(depth) + 1;
    if (is_object.size() < n) {
      is_object.resize(n);
      last_key.resize(n);
      keys.resize(n);
    }
  };
  // "a.b" for a value at `depth` reached through object members only; none otherwise.
  auto path_at = [&](int depth) -> std::optional<std::string> {
    std::string path;
    for (int d = 0; d < depth; ++d) {
      if (!is_object[static_cast<std::size_t>(d)]) return std::nullopt;
      if (d > 0) path += '.';
      path += last_key[static_cast<std::size_t>(d)];
    }
    return path;
  };
  auto streamed_path = [&](int depth) -> std::optional<std::string> {
    if (byte_paths.empty() || depth < 1) return std::nullopt;
    auto path = path_at(depth);
    if (!path || std::find(byte_paths.begin(), byte_paths.end(), *path) == byte_paths.end())
      return std::nullopt;
    return path;
  };
  auto refuse_element = [&](std::string complaint) {
    if (!capture->error.empty()) return;
    capture->error = std::move(complaint);
    capture->bytes = {};
  };
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const bool in_byte_array = capture && depth > capture_depth;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        const bool object = event == Json::parse_event_t::object_start;
        if (in_byte_array) {
          if (depth == capture_depth + 1)
            refuse_element(object ? "invalid type: map, expected u8" : "invalid type: sequence, expected u8");
          return false;
        }
        reach(depth);
        is_object[static_cast<std::size_t>(depth)] = object;
        last_key[static_cast<std::size_t>(depth)].clear();
        keys[static_cast<std::size_t>(depth)].clear();
        if (!object) {
          if (auto path = streamed_path(depth)) {
            capture = &args.streamed_[*path];
            *capture = StreamedBytes{};
            capture_depth = depth;
          }
        }
        return true;
      }
      case Json::parse_event_t::array_end:
        if (capture && depth == capture_depth) {
          capture = nullptr;
          capture_depth = -1;
        }
        return true;
      case Json::parse_event_t::key: {
        if (in_byte_array) return true;
        const auto container = static_cast<std::size_t>(depth - 1);
        std::string key = parsed.get<std::string>();
        if (!keys[container].insert(key).second && container > 0 && is_object[0])
          duplicates.emplace(last_key[0], key);  // keeps the first one found
        last_key[container] = std::move(key);
        // A key given again replaces what an earlier byte array under it held.
        if (auto path = streamed_path(depth)) args.streamed_.erase(*path);
        return true;
      }
      case Json::parse_event_t::value:
        if (capture && depth == capture_depth + 1) {
          if (capture->error.empty()) {
            auto b = read_unsigned(parsed, 0xFF, "u8");
            if (b)
              capture->bytes.push_back(static_cast<std::uint8_t>(*b));
            else
              refuse_element(std::move(b.error()));
          }
          return false;  // never kept in the tree
        }
        return true;
      default:
        return true;
    }
  };
  try {
    args.value_ = Json::parse(json_text.begin(), json_text.end(), callback);
  } catch (const Json::exception& e) {
    return err("invalid args for command `" + args.command_ + "`: " + e.what());
  }
  return args;
}

CommandArgs CommandArgs::from_json(std::string_view command, Json value) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.value_ = std::move(value);
  return args;
}

CommandArgs CommandArgs::raw_body(std::string_view command) {
  CommandArgs args;
  args.command_ = std::string(command);
  args.raw_body_ = true;
  return args;
}

std::string CommandArgs::refusal(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

Result<const Json*, ArgResult> CommandArgs::required(std::string_view key) const {
  if (raw_body_)
    return err(refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) return &*it;
  }
  return err(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
}

const Json* CommandArgs::optional_value(std::string_view key, std::string* refusal_out) const {
  if (raw_body_) {
    *refusal_out = refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string, ArgResult> CommandArgs::text(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return v->get<std::string>();
}

Result<std::optional<std::string>, ArgResult> CommandArgs::opt_text(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool, ArgResult> CommandArgs::boolean(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_boolean()) return err(refusal(key, invalid_type_text(*v, "a boolean")));
  return v->get<bool>();
}

Result<std::int64_t, ArgResult> CommandArgs::integer(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_signed(*v);
  if (!r) return err(refusal(key, r.error()));
  return *r;
}

Result<std::optional<std::int64_t>, ArgResult> CommandArgs::opt_integer(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::int64_t>{};
  auto r = read_signed(*v);
  if (!r) return err(refusal(key, r.error()));
  return std::optional<std::int64_t>(*r);
}

Result<std::uint8_t, ArgResult> CommandArgs::u8(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFF, "u8");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint8_t>(*r);
}

Result<std::uint16_t, ArgResult> CommandArgs::u16(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFFFF, "u16");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint32_t, ArgResult> CommandArgs::u32(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, 0xFFFFFFFFu, "u32");
  if (!r) return err(refusal(key, r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t, ArgResult> CommandArgs::count(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  auto r = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return err(refusal(key, r.error()));
  return *r;
}

Result<std::optional<std::uint64_t>, ArgResult> CommandArgs::opt_count(std::string_view key) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<std::uint64_t>{};
  auto r = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return err(refusal(key, r.error()));
  return std::optional<std::uint64_t>(*r);
}

Result<double, ArgResult> CommandArgs::number(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_number()) return err(refusal(key, invalid_type_text(*v, "f64")));
  return v->get<double>();
}

Result<std::vector<std::string>, ArgResult> CommandArgs::texts(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_array()) return err(refusal(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return err(refusal(key, invalid_type_text(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::int64_t>, ArgResult> CommandArgs::integers(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_array()) return err(refusal(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::int64_t> out;
  for (const auto& item : *v) {
    auto r = read_signed(item);
    if (!r) return err(refusal(key, r.error()));
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::streamed_or(std::string_view path,
                                                                      std::string_view refused_key,
                                                                      const Json* tree_value) const {
  if (auto it = streamed_.find(path); it != streamed_.end()) {
    if (!it->second.error.empty()) return err(refusal(refused_key, it->second.error));
    return it->second.bytes;
  }
  const Json& v = *tree_value;
  if (!v.is_array()) return err(refusal(refused_key, invalid_type_text(v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_unsigned(item, 0xFF, "u8");
    if (!r) return err(refusal(refused_key, r.error()));
    out.push_back(static_cast<std::uint8_t>(*r));
  }
  return out;
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::bytes(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return streamed_or(key, key, v);
}

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::record_bytes(std::string_view key,
                                                                       std::string_view member) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "a map")));
  auto it = v->find(member);
  if (it == v->end()) return err(refusal(key, "missing field `" + std::string(member) + "`"));
  return streamed_or(std::string(key) + "." + std::string(member), key, &*it);
}

Result<std::string, ArgResult> CommandArgs::date(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "a formatted date string")));
  std::string text = v->get<std::string>();
  if (text.size() != 10 || !parse_civil_date(text))
    return err(refusal(key, "input contains invalid characters"));
  return text;
}

Result<Json, ArgResult> CommandArgs::json(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  return *v;
}

Result<const Json*, ArgResult> CommandArgs::record_checked(std::string_view key, std::string_view record_name) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "struct " + std::string(record_name))));
  if (auto dup = duplicates_.find(key); dup != duplicates_.end())
    return err(refusal(key, "duplicate field `" + dup->second + "`"));
  return v;
}

Result<Json, ArgResult> CommandArgs::record(std::string_view key, std::string_view record_name) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, record_checked(key, record_name));
  return *v;
}

Result<Json, ArgResult> CommandArgs::take_record(std::string_view key, std::string_view record_name) const {
  NVS_TRY(record_checked(key, record_name));
  return std::move(*value_.find(key));
}

Result<std::optional<Json>, ArgResult> CommandArgs::opt_record(std::string_view key,
                                                               std::string_view record_name) const {
  std::string refused;
  const Json* v = optional_value(key, &refused);
  if (!refused.empty()) return err(refused);
  if (!v) return std::optional<Json>{};
  Json value;
  NVS_TRY_ASSIGN(value, record(key, record_name));
  return std::optional<Json>(std::move(value));
}

Result<std::string, ArgResult> CommandArgs::enumeration(std::string_view key,
                                                        const std::vector<std::string_view>& values) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "`" + std::string(values[i]) + "`";
  }
  if (!v->is_string()) return err(refusal(key, invalid_type_text(*v, "one of " + expected)));
  std::string text = v->get<std::string>();
  for (auto allowed : values)
    if (text == allowed) return text;
  return err(refusal(key, "unknown variant `" + text + "`, expected " + expected));
}

}  // namespace nvs
