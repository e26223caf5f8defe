#pragma once
// The main thread runs the event loop of the host (the window's, or the loopback host's): commands enter
// there, and work handed over with `run_on_main` runs there, one item at a time.

#include <functional>

namespace nvs::shell {

// Queues `fn` for the main thread's loop; callable from any thread.
void run_on_main(std::function<void()> fn);

// True on the thread that runs the loop.
bool on_main_thread();

}  // namespace nvs::shell
