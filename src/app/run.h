#pragma once

namespace nvs {

// Entry of the executable: examines the command line, then starts the application.
int run(int argc, char** argv);

}  // namespace nvs
