// Replaces system() and sleep() in a test executable: every call is recorded on one timeline
// and returns at once (system gives status 0), so no command of the program under test runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace app_test {

// "system: <command>" and "sleep: <seconds>", in call order.
std::vector<std::string> ProcessCalls();
void ClearProcessCalls();
// Called on the calling thread before a call is recorded (null: none); e.g. to look at the
// screen while the program sleeps. Also gets the bytes pending in stdout's buffer.
struct ProcessCall {
    std::string line;
    size_t stdout_pending;
};
void SetProcessHook(std::function<void(const ProcessCall&)> hook);

}  // namespace app_test
