#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
    int exit_code = -1;  // -1 when the program did not exit by itself
    int signal = 0;      // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program with exactly `environment` as its environment, reads its
// standard output and standard error to the end, and waits for it; after
// `limit` it is killed and reported as timed out.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace test_support
