// A program run with its output in memory files.
#include "run_captured.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ota_test {
namespace {

// Reads with pread from offset 0 until end of file or an error, so the offset the child moved
// while writing does not matter.
std::string ReadFd(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

}  // namespace

// The strings are copied because execvp needs writable char pointers. With no arguments, or when a
// memory file cannot be made, nothing runs and code stays -1.
RunResult RunCaptured(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    RunResult r;
    int out = memfd_create("run-out", MFD_CLOEXEC);
    int err = memfd_create("run-err", MFD_CLOEXEC);
    if (out < 0 || err < 0 || argv.size() < 2) {
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The copies on 1 and 2 do not carry MFD_CLOEXEC, so they survive the exec while the
        // originals close.
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails.
        _exit(126);
    }
    int status = 0;
    // A failed fork, or a waitpid that does not return this child, leaves code at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFd(out);
    r.err = ReadFd(err);
    close(out);
    close(err);
    return r;
}

// Example: emulator "emu", runner "/r" and args {"--", "true"} give {"emu", "/r", "--", "true"}.
// An empty emulator gives {"/r", "--", "true"}.
std::vector<std::string> RunnerCommand(const std::string& emulator, const std::string& runner,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> all;
    if (!emulator.empty())
        all.push_back(emulator);
    all.push_back(runner);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace ota_test
