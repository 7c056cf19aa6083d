// Link-time replacements of system() and sleep(): the definitions in the executable win over
// the C library's for every caller in it.
#include "tests/app/fake_process.h"

#include <stdio.h>
#include <stdio_ext.h>

#include <mutex>

namespace app_test {
namespace {

std::mutex lock;
std::vector<std::string> calls;
std::function<void(const ProcessCall&)> hook;

void Record(const std::string& line) {
    std::function<void(const ProcessCall&)> h;
    {
        std::lock_guard<std::mutex> guard(lock);
        h = hook;
    }
    if (h)
        h(ProcessCall{line, __fpending(stdout)});
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(line);
}

}  // namespace

std::vector<std::string> ProcessCalls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

void ClearProcessCalls() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
}

void SetProcessHook(std::function<void(const ProcessCall&)> h) {
    std::lock_guard<std::mutex> guard(lock);
    hook = std::move(h);
}

}  // namespace app_test

extern "C" int system(const char* command) {
    app_test::Record(std::string("system: ") + (command != nullptr ? command : "(null)"));
    return 0;
}

extern "C" unsigned int sleep(unsigned int seconds) {
    app_test::Record("sleep: " + std::to_string(seconds));
    return 0;
}
