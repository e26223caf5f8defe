/*
 * Reads and writes synchronisation choices as text application settings, where "1" stands for true
 * and "0" for false. The project list joins the project summaries with one settings lookup per
 * project, and a single failed lookup fails the whole list. Store errors are turned into AppError
 * before they leave.
 */
#include "cloud/prefs.h"

#include "store/errors.h"
#include "store/queries.h"
#include "store/settings.h"

namespace nvs::cloud {

Json to_json(const CloudProjectPref& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["excluded"] = p.excluded ? Json(*p.excluded) : Json(nullptr);
  j["demo"] = p.demo;
  return j;
}

Result<std::vector<CloudProjectPref>, AppError> cloud_project_prefs(store::Db& db) {
  auto projects = store::load_project_summaries(db);
  if (!projects) return err(store::app_error_of(projects.error()));
  std::vector<CloudProjectPref> out;
  out.reserve(projects->size());
  for (const auto& p : *projects) {
    auto stored = store::get_app_setting(db, store::cloud_exclude_key(p.id));
    if (!stored) return err(store::app_error_of(stored.error()));
    CloudProjectPref pref{p.id, p.name, std::nullopt, p.is_demo};
    // A missing setting leaves `excluded` empty, which to_json writes as null; any stored text
    // other than "1" reads as false.
    if (*stored) pref.excluded = **stored == "1";
    out.push_back(std::move(pref));
  }
  return out;
}

Result<void, AppError> set_auto_sync(store::Db& db, bool enabled) {
  auto r = store::set_app_setting(db, "cloud_auto_sync", enabled ? "1" : "0");
  if (!r) return err(store::app_error_of(r.error()));
  return {};
}

Result<void, AppError> set_project_excluded(store::Db& db, std::string_view project_id, bool excluded) {
  // Only re-including a demonstration project is refused; excluding one is still stored.
  if (!excluded && store::is_demo_project(db, project_id))
    return err(AppError::other("Un projet d'exemple n'est jamais synchronisé vers le Cloud."));
  auto r = store::set_app_setting(db, store::cloud_exclude_key(project_id), excluded ? "1" : "0");
  if (!r) return err(store::app_error_of(r.error()));
  return {};
}

}  // namespace nvs::cloud
