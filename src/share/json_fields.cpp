/*
 * Turns the members of a JSON object into typed values or an error text. A caller opens the object
 * once, then asks for each field by key; the getter looks the key up with find and checks the kind
 * of what it found. Required getters treat a missing key as an error, while optional ones fold a
 * missing key and a null into none but still refuse a value of the wrong kind. Errors are plain
 * strings, left to the caller to wrap.
 */
#include "share/json_fields.h"

#include <limits>

#include "core/json_strict.h"
#include "store/model.h"

namespace nvs::share {

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace

// A negative number, or one written with a fraction such as 5.0, is refused rather than converted.
Result<std::uint64_t, std::string> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return err(store::invalid_type(v, "u64"));
}

Result<std::int64_t, std::string> json_i64(const Json& v) {
  // Unsigned values are handled first because is_number_integer is true for them too, and a plain
  // get would wrap above the signed maximum. 9223372036854775807 passes; 9223372036854775808 is
  // refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return err(store::invalid_type(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return err(store::invalid_type(v, "i64"));
}

Result<double, std::string> json_f64(const Json& v) {
  // Integers are accepted as well: 3 reads as 3.0.
  if (v.is_number()) return v.get<double>();
  return err(store::invalid_type(v, "f64"));
}

Result<JsonFields, std::string> JsonFields::open(const Json& value, std::string_view record,
                                                 std::initializer_list<std::string_view> known,
                                                 bool refuse_unknown) {
  if (!value.is_object()) return err(store::invalid_type(value, "struct " + std::string(record)));
  // Stops at the first unlisted key. Without refuse_unknown, extra keys pass and `known` is not
  // consulted.
  if (refuse_unknown) {
    for (const auto& item : value.items()) {
      bool listed = false;
      for (auto k : known) listed = listed || k == item.key();
      if (!listed) return err(unknown_field_text(item.key(), known));
    }
  }
  // Keeps a pointer to `value`, not a copy, so the JSON must outlive the JsonFields and the
  // pointers find returns.
  return JsonFields(value);
}

const Json* JsonFields::find(std::string_view key) const {
  // A key holding null gives a non-null pointer to that null value, which is how the required
  // getters report it as a wrong kind and not as missing.
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::string, std::string> JsonFields::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return err(missing(key));
  if (!v->is_string()) return err(store::invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<std::uint64_t, std::string> JsonFields::u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return err(missing(key));
  return json_u64(*v);
}

Result<std::int64_t, std::string> JsonFields::i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return err(missing(key));
  return json_i64(*v);
}

Result<double, std::string> JsonFields::f64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return err(missing(key));
  return json_f64(*v);
}

Result<std::optional<std::string>, std::string> JsonFields::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err(store::invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>, std::string> JsonFields::opt_i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto n = json_i64(*v);
  if (!n) return err(std::move(n.error()));
  return std::optional<std::int64_t>(*n);
}

Result<std::optional<double>, std::string> JsonFields::opt_f64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<double>{};
  auto n = json_f64(*v);
  if (!n) return err(std::move(n.error()));
  return std::optional<double>(*n);
}

Result<std::optional<bool>, std::string> JsonFields::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return err(store::invalid_type(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace nvs::share
