#pragma once
// Start-up of the executable.

#include <string>
#include <variant>
#include <vector>

#include "platform/owned_threads.h"

namespace nvs {

// End the process now with this exit code (guardian mode, or a fatal start-up error: 101).
struct StartupExit {
  int code;
};
// Go on with the application; `after_update` is true when "--apres-maj" was on the command line
// (it goes into the application state through the setup step).
struct StartupContinue {
  bool after_update;
};
using StartupOutcome = std::variant<StartupExit, StartupContinue>;

// Steps 1 to 3 of the start-up, on the whole command line (argument 0 included):
//  1. "--gardien-maj" as argument 1 runs the update guardian and ends (exit code 0, 1 or 2);
//     nothing else of the application is touched.
//  2. When the pending-update marker lies beside the executable, sets the update-pending flag and
//     starts the heartbeat thread among `threads`; otherwise deletes the leftover previous and
//     failed executables (failures ignored).
//  3. One pause of 1.5 s when any argument equals "--apres-maj".
// The window, the setup step and the rest of the start-up continue from StartupContinue.
StartupOutcome startup_modes(const std::vector<std::string>& args, platform::OwnedThreads& threads);

// True when the command line is a guardian invocation (argument 1 is exactly "--gardien-maj").
bool is_guardian_invocation(const std::vector<std::string>& args);

// True when any argument, argument 0 included, is exactly "--apres-maj".
bool has_after_update_flag(const std::vector<std::string>& args);

// Entry of the executable: runs the start-up modes, then starts the application.
int run(int argc, char** argv);

}  // namespace nvs
