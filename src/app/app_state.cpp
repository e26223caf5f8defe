#include "app/app_state.h"

#include <system_error>

namespace nvs {

namespace fs = std::filesystem;

void rescan_extensions(ExtensionHost& host) {
  // No extension format is read by this version yet: the registry stays empty.
  std::lock_guard lock(host.registry.mutex);
  host.registry.value.clear();
}

void load_enabled_extensions(std::shared_ptr<ExtensionHost> host) {
  // Nothing is registered until the extension loader lands, so nothing is loaded or written.
  (void)host;
}

Result<void, std::string> replace_extension_dir(const fs::path& staged, const fs::path& target) {
  fs::path aside = target;
  aside.replace_extension("ancien");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(aside, ec))) fs::remove_all(aside, ec);
  ec.clear();
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    fs::rename(target, aside, ec);
    if (ec) return err("ancienne version verrouillée : " + ec.message());
  }
  fs::rename(staged, target, ec);
  if (ec) {
    const std::string why = ec.message();
    if (had_target) {
      std::error_code back;
      fs::rename(aside, target, back);
    }
    return err("mise en place impossible : " + why);
  }
  if (had_target) fs::remove_all(aside, ec);
  return {};
}

}  // namespace nvs
