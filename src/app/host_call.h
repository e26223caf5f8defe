#pragma once
// `nivaloe-host call NAME JSON-ARGS [NAME JSON-ARGS ...]`: runs setup on the data folder, then sends
// the commands in order through the dispatcher of one process. Each reply is one line of standard
// output (compact JSON, or the byte count of a raw answer); the first error is written on standard
// error and ends the run with 1. Setup's diagnostic lines go to standard error.

#include <string>
#include <vector>

namespace nvs {

// The arguments after "call". Answers the exit code: 0, 1 at the first error, 2 for a malformed
// command line.
int host_call(const std::vector<std::string>& args);

}  // namespace nvs
