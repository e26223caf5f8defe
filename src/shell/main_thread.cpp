/*
 * Hands closures to GLib's default main context. A caller that already owns the context runs the
 * closure before run_on_main returns; otherwise it normally waits for the loop.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace nvs::shell {

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        // Ends the source after one run; the destroy notify then deletes the heap copy.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace nvs::shell
