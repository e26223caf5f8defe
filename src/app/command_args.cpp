#include "app/command_args.h"

#include <limits>
#include <set>
#include <vector>

#include "app/helpers.h"
#include "store/time_format.h"

namespace nvs {


Result<CommandArgs, std::string> CommandArgs::parse(std::string_view command, std::string_view json_text) {
  CommandArgs args;
  args.command_ = std::string(command);
  std::vector<std::set<std::string>> keys;
  std::string top_key;
  auto& duplicates = args.duplicates_;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        if (keys.size() == 1) top_key = key;
        if (!keys.empty() && !keys.back().insert(key).second && keys.size() > 1)
          duplicates.emplace(top_key, key);  // keeps the first one found
        break;
      }
      default:
        break;
    }
    return true;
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

Result<std::vector<std::uint8_t>, ArgResult> CommandArgs::bytes(std::string_view key) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_array()) return err(refusal(key, invalid_type_text(*v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    auto r = read_unsigned(item, 0xFF, "u8");
    if (!r) return err(refusal(key, r.error()));
    out.push_back(static_cast<std::uint8_t>(*r));
  }
  return out;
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

Result<Json, ArgResult> CommandArgs::record(std::string_view key, std::string_view record_name) const {
  const Json* v = nullptr;
  NVS_TRY_ASSIGN(v, required(key));
  if (!v->is_object()) return err(refusal(key, invalid_type_text(*v, "struct " + std::string(record_name))));
  if (auto dup = duplicates_.find(key); dup != duplicates_.end())
    return err(refusal(key, "duplicate field `" + dup->second + "`"));
  return *v;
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
