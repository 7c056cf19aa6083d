// In-process sandbox for tests: a private mount namespace with its own /dev, plus helpers to
// bind test files over fixed device paths and to capture standard output and error.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ota_test {

// Makes this process's sandbox once: private mount namespace (root: unshare(CLONE_NEWNS); not
// root: CLONE_NEWUSER|CLONE_NEWNS with uid/gid maps, which needs a single thread), mount
// propagation private first, a tmpfs over /dev with null, zero, full, random, urandom, tty bound
// back, a new devpts instance with /dev/ptmx -> pts/ptmx, a tmpfs /dev/shm, /dev/fd, stdin,
// stdout, stderr links, and a scratch tmpfs directory. CAP_SYS_BOOT leaves the bounding set, so
// no program started from the test can reboot. Later calls return the first result; false and
// the reason when it cannot be made. Call it before threads exist (ota_sandbox_main does):
// threads that exist already stay in the host's mount namespace.
bool EnterSandbox(std::string* why);
bool InSandbox();
// tmpfs inside the sandbox, e.g. for flash files. Empty outside the sandbox.
const std::string& ScratchDir();
// Binds a file or directory over target. A missing target is created: directly when it lies
// in a tmpfs of the sandbox (/dev, ScratchDir, MountSmallTmpfs), otherwise inside an overlay
// mounted over its deepest existing directory (the host stays untouched; mounts below that
// directory are hidden while the overlay stands). Existing targets (/proc/cmdline, a folder
// in /sys) are bound over. False outside the sandbox; the reason goes to standard error.
bool BindOver(const std::string& source, const std::string& target, bool read_only = false);
// Lazy unmount of the innermost mount at target; removes a node BindOver created.
bool Unbind(const std::string& target);
// Size-limited tmpfs at a new directory (for ENOSPC / short-write tests). tmpfs rounds the
// size up to whole pages. Undo with Unbind(dir).
bool MountSmallTmpfs(const std::string& dir, size_t bytes);

struct Output {
    std::string out, err;
};
// Runs fn with stdout and stderr captured separately (fflush before and after; fd level, so
// printf, puts, perror and write all land); restores both streams. stdout is line-buffered
// from then on, as on a console, so lines and raw writes keep their order.
Output Capture(const std::function<void()>& fn);

// The host's view, for checks that the sandbox left the host untouched (paths are resolved
// from the host's root as it was before the sandbox). Read-only by design.
bool HostExists(const std::string& path);
bool HostRead(const std::string& path, std::string* text);

}  // namespace ota_test

// Skips the current test when the sandbox cannot be made.
#define OTA_REQUIRE_SANDBOX()                                                                    \
    do {                                                                                         \
        std::string ota_sandbox_why_;                                                            \
        if (!::ota_test::EnterSandbox(&ota_sandbox_why_))                                        \
            GTEST_SKIP() << "needs the sandbox (root or user namespaces): " << ota_sandbox_why_; \
    } while (0)
