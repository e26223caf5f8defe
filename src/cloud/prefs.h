#pragma once
// Cloud preferences: automatic synchronisation and each project's choice of travelling to the
// cloud. Demonstration projects are never synchronised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "store/db.h"

namespace nvs::cloud {

struct CloudProjectPref {
  std::string id;
  std::string name;
  std::optional<bool> excluded;  // none: automatic
  bool demo = false;
};
Json to_json(const CloudProjectPref& pref);

// In the order of the project summaries (most recently opened first).
Result<std::vector<CloudProjectPref>, AppError> cloud_project_prefs(store::Db& db);
Result<void, AppError> set_auto_sync(store::Db& db, bool enabled);
Result<void, AppError> set_project_excluded(store::Db& db, std::string_view project_id, bool excluded);

}  // namespace nvs::cloud
