/*
 * Launches the default handler through GIO and turns a failure into a string copied before the
 * GError is freed.
 */
#include "shell/open_url.h"

#include <gio/gio.h>

namespace nvs::shell {

Result<void, std::string> open_url(std::string_view uri) {
  // GIO needs a terminating NUL, which a string_view need not have.
  const std::string u(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err(std::move(text));
  }
  return {};
}

}  // namespace nvs::shell
