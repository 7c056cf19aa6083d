// Namespace set-up shared by the in-process sandbox and the ota-sandbox runner. Internal to
// tests/support: tests use sandbox.h.
#pragma once

#include <string>

namespace ota_test {
namespace setup {

// Root of the work tmpfs inside the sandbox's /dev (scratch files, overlay upper layers).
extern const char kWorkDir[];
extern const char kScratchDir[];

// Unshares a private mount namespace (plus `extra_flags`, e.g. CLONE_NEWPID). Root: plain
// unshare; otherwise a user namespace with uid/gid maps (needs a single thread).
bool Unshare(int extra_flags, std::string* why);
// Mount propagation private for the whole tree. Must come before any other mount.
bool MakePrivate(std::string* why);
// Makes every mount of this namespace read-only (recursive). Later mounts are not affected.
bool MakeTreeReadOnly(std::string* why);
// tmpfs over /dev with the usual nodes bound back, devpts, shm, links and the work tmpfs.
bool MountDev(std::string* why);
// Fresh /proc for a new PID namespace.
bool MountProc(std::string* why);
// Binds source over target (created when missing, see EnsureTarget). `force_rw` remounts a
// writable bind explicitly (needed when the tree below was made read-only).
bool Bind(const std::string& source, const std::string& target, bool read_only, bool force_rw,
          std::string* why);
bool Unbind(const std::string& target, std::string* why);
bool MountTmpfs(const std::string& dir, size_t bytes, std::string* why);
// Makes `dir` writable through an overlay whose upper layer lives in the work tmpfs.
bool OverlayDir(const std::string& dir, std::string* why);
// Creates target (a file, or a directory when `dir`) without touching the host: directly in a
// tmpfs of ours, else inside an overlay over its deepest existing ancestor.
bool EnsureTarget(const std::string& target, bool dir, bool* created, std::string* why);
// Removes CAP_SYS_BOOT from the bounding set: no program exec'd from here may reboot.
bool DropSysBoot(std::string* why);

}  // namespace setup
}  // namespace ota_test
