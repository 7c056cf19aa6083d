// Runs a program with its standard output and error captured, for tests that start the
// sandbox runner. Never use it for the program under test outside ota-sandbox.
#pragma once

#include <string>
#include <vector>

namespace ota_test {

struct RunResult {
    int code = -1;  // exit status, 128 + signal when killed, 126 when it cannot be run
    std::string out, err;
};

// Runs argv[0] (looked up in PATH) with the rest as its arguments and waits for it.
RunResult RunCaptured(const std::vector<std::string>& argv);

// The runner's command line: OTA_RUNNER_EMULATOR (when not empty), the runner, then args.
std::vector<std::string> RunnerCommand(const std::string& emulator, const std::string& runner,
                                       const std::vector<std::string>& args);

}  // namespace ota_test
