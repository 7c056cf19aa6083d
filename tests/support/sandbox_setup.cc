/*
 * Builds the sandbox's mount tree step by step and records what it mounted, so later binds can be
 * placed and undone. Unshare enters new namespaces and maps the caller to root inside them.
 * MakePrivate stops mount events from crossing to the host, and MountDev replaces /dev with a
 * tmpfs that becomes the first owned root. Bind and MountTmpfs go through EnsureTarget, which
 * creates a missing node directly under an owned root, or first lays an overlay over the nearest
 * existing directory. Each success pushes a created flag that Unbind later pops. The registries
 * are plain statics with no locking of their own.
 */
#include "sandbox_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <linux/capability.h>

#include <map>
#include <vector>

namespace ota_test {
namespace setup {

// The work tmpfs is mounted inside the /dev tmpfs and holds the scratch directory and the overlay
// layers.
const char kWorkDir[] = "/dev/.ota";
const char kScratchDir[] = "/dev/.ota/scratch";

namespace {

// Directories where new nodes may be created: tmpfs and overlays mounted by us.
std::vector<std::string>& OwnedRoots() {
    // MountDev, OverlayDir and MountTmpfs fill this list. EnsureTarget creates nodes directly
    // below any entry other than "/", and Unbind removes the first entry equal to its target.
    static std::vector<std::string> roots;
    return roots;
}
// Targets whose node we created, innermost bind last.
std::map<std::string, std::vector<bool>>& Created() {
    // Keyed by target path, with one flag per bind or tmpfs mounted there. A flag is true when
    // that call created the node, so stacked mounts on one target are undone innermost first.
    static std::map<std::string, std::vector<bool>> created;
    return created;
}
// Numbers the layer directories under /dev/.ota/overlay; numbers are never reused, so each overlay
// gets fresh upper and work directories.
int overlay_count = 0;

bool Fail(std::string* why, const std::string& what, int err) {
    if (why != nullptr) {
        *why = what;
        if (err != 0) {
            *why += ": ";
            *why += strerror(err);
        }
    }
    return false;
}

bool WriteFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, text.data(), text.size());
    // errno from a failed or short write is kept across close, so the caller's Fail reports the
    // write's error.
    int saved = errno;
    close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(text.size());
}

bool IsUnder(const std::string& path, const std::string& root) {
    // Every path counts as being under "/". For any other root, the character after the prefix
    // must be a slash, so "/devx" is not under "/dev".
    if (root == "/")
        return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Absolute, no "." or ".." components, no empty components, no trailing slash.
bool CleanPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    if (path == "/")
        return true;
    size_t i = 1;
    // Looping up to size lets a trailing slash produce an empty last component, so "/a/" fails,
    // just as "/a//b" does.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == "." || part == "..")
            return false;
        i = j + 1;
    }
    return true;
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    // A last slash at index 0 means the parent is the root: "/a" gives "/", and "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Flags of the mount at path that an unprivileged remount must keep.
unsigned long KeptFlags(const std::string& path) {
    struct statvfs sv;
    unsigned long flags = 0;
    if (statvfs(path.c_str(), &sv) != 0)
        return 0;
    if (sv.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    return flags;
}

bool MkdirAll(const std::string& dir, std::string* why) {
    // Recurses up to the first existing ancestor and creates the directories on the way back down;
    // EEXIST is not treated as an error.
    if (Exists(dir))
        return true;
    if (!MkdirAll(Parent(dir), why))
        return false;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(why, "mkdir " + dir, errno);
    return true;
}

}  // namespace

bool Unshare(int extra_flags, std::string* why) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | extra_flags) != 0)
            return Fail(why, "unshare(CLONE_NEWNS) failed", errno);
        return true;
    }
    // The ids are read before unshare because, inside the new user namespace, they read as the
    // overflow id until the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | extra_flags) != 0)
        return Fail(why, "not root and unshare(CLONE_NEWUSER|CLONE_NEWNS) failed", errno);
    // An unprivileged process must deny setgroups before the kernel accepts its gid_map.
    if (!WriteFile("/proc/self/setgroups", "deny"))
        return Fail(why, "cannot write /proc/self/setgroups", errno);
    // Each map is one line that maps id 0 inside to the caller's effective id outside; for uid
    // 1000 it is "0 1000 1".
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
        return Fail(why, "cannot write /proc/self/uid_map", errno);
    if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return Fail(why, "cannot write /proc/self/gid_map", errno);
    return true;
}

bool MakePrivate(std::string* why) {
    // MS_REC applies private propagation to every mount below /, so later mounts here do not reach
    // the host and new host mounts do not appear here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "cannot make mount propagation private", errno);
    return true;
}

namespace {

// Mount points of this namespace, parents first (mountinfo order), octal escapes decoded.
bool MountPoints(std::vector<std::string>* points) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr)
        return false;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        char field[4096];
        // The fifth field of a mountinfo line is the mount point; the first four fields are
        // skipped.
        if (sscanf(line, "%*s %*s %*s %*s %4095s", field) != 1)
            continue;
        std::string point;
        for (size_t i = 0; field[i] != '\0'; ++i) {
            // mountinfo writes some characters as a backslash and three octal digits; "\040"
            // decodes to 0*64+4*8+0 = 32, which is a space.
            if (field[i] == '\\' && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] &&
                field[i + 3]) {
                point += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                           (field[i + 3] - '0'));
                i += 3;
            } else {
                point += field[i];
            }
        }
        points->push_back(point);
    }
    fclose(f);
    return true;
}

}  // namespace

bool MakeTreeReadOnly(std::string* why) {
    struct mount_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.attr_set = MOUNT_ATTR_RDONLY;
    // With AT_RECURSIVE, one mount_setattr call marks the whole tree read-only; only ENOSYS falls
    // through to the per-mount loop.
    if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) == 0)
        return true;
    if (errno != ENOSYS)
        return Fail(why, "cannot make the host tree read-only", errno);
    // Without mount_setattr (e.g. under qemu-user): remount every mount point read-only.
    std::vector<std::string> points;
    if (!MountPoints(&points))
        return Fail(why, "cannot read /proc/self/mountinfo", errno);
    for (const std::string& point : points) {
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | KeptFlags(point);
        // ENOENT is skipped, so a mount point that no longer resolves does not stop the loop.
        if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && errno != ENOENT)
            return Fail(why, "cannot make " + point + " read-only", errno);
    }
    return true;
}

bool MountDev(std::string* why) {
    // Host nodes are opened before the tmpfs hides them, then bound back from their descriptors.
    static const char* const kNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
    int fds[6];
    for (int i = 0; i < 6; ++i) {
        std::string path = std::string("/dev/") + kNodes[i];
        fds[i] = open(path.c_str(), O_PATH | O_CLOEXEC);
        // Only the first five nodes are required; if tty fails to open, its descriptor stays
        // negative and it is skipped when the nodes are bound back.
        if (fds[i] < 0 && i < 5) {
            int err = errno;
            for (int k = 0; k < i; ++k)
                if (fds[k] >= 0)
                    close(fds[k]);
            return Fail(why, "cannot open " + path, err);
        }
    }
    auto close_all = [&fds]() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };
    // The size cap is 64 MiB. After this mount, /dev becomes an owned root, so targets below it
    // are created directly.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_STRICTATIME, "mode=0755,size=65536k") != 0) {
        int err = errno;
        close_all();
        return Fail(why, "cannot mount a tmpfs over /dev", err);
    }
    OwnedRoots().push_back("/dev");
    for (int i = 0; i < 6; ++i) {
        if (fds[i] < 0)
            continue;
        std::string path = std::string("/dev/") + kNodes[i];
        // Binding from /proc/self/fd/N mounts the original host node, which the tmpfs now hides at
        // its path.
        std::string src = "/proc/self/fd/" + std::to_string(fds[i]);
        // A bind needs an existing mount point, so an empty file is created for each node first.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
        if (fd < 0 || mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            int err = errno;
            close_all();
            return Fail(why, "cannot bind " + path, err);
        }
    }
    close_all();
    // newinstance gives the sandbox its own pty set, and /dev/ptmx is then linked into it.
    if (mkdir("/dev/pts", 0755) != 0 || mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return Fail(why, "cannot mount a devpts instance", errno);
    if (symlink("pts/ptmx", "/dev/ptmx") != 0)
        return Fail(why, "cannot link /dev/ptmx", errno);
    if (mkdir("/dev/shm", 01777) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return Fail(why, "cannot mount /dev/shm", errno);
    static const char* const kLinks[][2] = {{"/proc/self/fd", "/dev/fd"},
                                            {"/proc/self/fd/0", "/dev/stdin"},
                                            {"/proc/self/fd/1", "/dev/stdout"},
                                            {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& link : kLinks)
        if (symlink(link[0], link[1]) != 0)
            return Fail(why, std::string("cannot link ") + link[1], errno);
    if (mkdir(kWorkDir, 0755) != 0 ||
        mount("tmpfs", kWorkDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return Fail(why, "cannot mount the work tmpfs", errno);
    // Both directories live on the work tmpfs, so overlay layers and scratch files stay in memory.
    if (mkdir(kScratchDir, 01777) != 0 || mkdir("/dev/.ota/overlay", 0700) != 0)
        return Fail(why, "cannot make the scratch directory", errno);
    return true;
}

bool MountProc(std::string* why) {
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return Fail(why, "cannot mount /proc for the new PID namespace", errno);
    return true;
}

bool OverlayDir(const std::string& dir, std::string* why) {
    // Commas, colons and backslashes would break the mount option string, so paths containing them
    // are refused.
    if (!CleanPath(dir) || dir == "/" || dir.find_first_of(",:\\") != std::string::npos)
        return Fail(why, "cannot overlay " + dir + ": unsuitable path", 0);
    for (const std::string& root : OwnedRoots()) {
        if (dir == root)
            return true;
        // Mounting over an ancestor of an owned root would hide that root; for example, with
        // /opt/a owned, an overlay on /opt is refused.
        if (IsUnder(root, dir))
            return Fail(why, "cannot overlay " + dir + ": it would hide " + root, 0);
    }
    std::string base = "/dev/.ota/overlay/" + std::to_string(overlay_count++);
    std::string upper = base + "/upper", work = base + "/work";
    if (mkdir(base.c_str(), 0755) != 0 || mkdir(upper.c_str(), 0755) != 0 ||
        mkdir(work.c_str(), 0755) != 0)
        return Fail(why, "cannot make overlay layers for " + dir, errno);
    std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    // The plain overlay mount is tried first; on any failure, the mount is retried with userxattr
    // added.
    if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) {
        // Inside a user namespace the overlay keeps its attributes in user.* xattrs.
        std::string user_opts = opts + ",userxattr";
        if (mount("overlay", dir.c_str(), "overlay", 0, user_opts.c_str()) != 0)
            return Fail(why, "cannot mount an overlay over " + dir, errno);
    }
    OwnedRoots().push_back(dir);
    return true;
}

bool EnsureTarget(const std::string& target, bool dir, bool* created, std::string* why) {
    *created = false;
    if (!CleanPath(target))
        return Fail(why, "bad target path \"" + target + "\" (absolute, without . or ..)", 0);
    if (Exists(target))
        return true;
    std::string ancestor = Parent(target);
    // Walks upward until something exists, stopping at "/" at the latest.
    while (!Exists(ancestor))
        ancestor = Parent(ancestor);
    bool owned = false;
    for (const std::string& root : OwnedRoots())
        if (IsUnder(ancestor, root) && root != "/")
            owned = true;
    if (!owned) {
        // Nothing is created under an overlay on "/", /proc or /sys.
        if (ancestor == "/" || IsUnder(ancestor, "/proc") || IsUnder(ancestor, "/sys"))
            return Fail(why, "cannot create " + target + " below " + ancestor, 0);
        struct stat st;
        if (stat(ancestor.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Fail(why, "cannot create " + target + ": " + ancestor + " is no directory", 0);
        if (!OverlayDir(ancestor, why))
            return false;
    }
    // For /etc/ota/a.conf with only /etc present, /etc gets an overlay, /etc/ota is made inside
    // it, and then the file is created.
    if (!MkdirAll(Parent(target), why))
        return false;
    if (dir) {
        if (mkdir(target.c_str(), 0755) != 0)
            return Fail(why, "mkdir " + target, errno);
    } else {
        // O_EXCL makes a node that appeared after the Exists check a failure rather than a reuse.
        int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return Fail(why, "create " + target, errno);
        close(fd);
    }
    *created = true;
    return true;
}

bool Bind(const std::string& source, const std::string& target, bool read_only, bool force_rw,
          std::string* why) {
    struct stat st;
    // stat follows symlinks, so the target is created as a directory exactly when the source
    // resolves to one.
    if (stat(source.c_str(), &st) != 0)
        return Fail(why, "bind source " + source, errno);
    bool created = false;
    if (!EnsureTarget(target, S_ISDIR(st.st_mode), &created, why))
        return false;
    auto undo = [&]() {
        if (created) {
            if (S_ISDIR(st.st_mode))
                rmdir(target.c_str());
            else
                unlink(target.c_str());
        }
    };
    // MS_REC also binds the mounts below the source. The kernel ignores MS_RDONLY on the first
    // bind call, so read-only is applied by the remount below.
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        int err = errno;
        undo();
        return Fail(why, "cannot bind " + source + " over " + target, err);
    }
    // force_rw remounts without MS_RDONLY, which clears any read-only state the bind took from the
    // source mount.
    if (read_only || force_rw) {
        unsigned long flags = MS_BIND | MS_REMOUNT | KeptFlags(target);
        if (read_only)
            flags |= MS_RDONLY;
        if (mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
            int err = errno;
            // The bind is detached first so undo can remove the node it covered.
            umount2(target.c_str(), MNT_DETACH);
            undo();
            return Fail(
                why,
                std::string("cannot remount ") + target + (read_only ? " read-only" : " writable"),
                err);
        }
    }
    // The flag is recorded only on success, so Unbind pops the flags in reverse mount order.
    Created()[target].push_back(created);
    return true;
}

bool Unbind(const std::string& target, std::string* why) {
    // MNT_DETACH takes the top mount at target out of the tree at once, even while files below it
    // are still open.
    if (umount2(target.c_str(), MNT_DETACH) != 0)
        return Fail(why, "cannot unmount " + target, errno);
    auto it = Created().find(target);
    if (it != Created().end() && !it->second.empty()) {
        bool created = it->second.back();
        it->second.pop_back();
        if (it->second.empty())
            Created().erase(it);
        // The node is removed only when the popped mount's call created it, and only after that
        // mount is gone; a directory that is not empty stays.
        if (created) {
            struct stat st;
            if (lstat(target.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode))
                    rmdir(target.c_str());
                else
                    unlink(target.c_str());
            }
        }
    }
    // Drops a tmpfs or overlay target from the owned roots, so no new node is later created
    // straight into the spot that is now unmounted.
    for (auto root = OwnedRoots().begin(); root != OwnedRoots().end(); ++root)
        if (*root == target) {
            OwnedRoots().erase(root);
            break;
        }
    return true;
}

bool MountTmpfs(const std::string& dir, size_t bytes, std::string* why) {
    bool created = false;
    if (!EnsureTarget(dir, true, &created, why))
        return false;
    // The size is passed as bytes; with 4096-byte pages, 10000 bytes becomes three pages (12288
    // bytes).
    std::string opts = "mode=0755,size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        int err = errno;
        if (created)
            rmdir(dir.c_str());
        return Fail(why, "cannot mount a tmpfs at " + dir, err);
    }
    Created()[dir].push_back(created);
    // The tmpfs is registered as an owned root so targets below it are created directly.
    OwnedRoots().push_back(dir);
    return true;
}

bool DropSysBoot(std::string* why) {
    // Once the capability is dropped from the bounding set, no program executed later can gain
    // CAP_SYS_BOOT.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) != 0)
        return Fail(why, "cannot drop CAP_SYS_BOOT from the bounding set", errno);
    return true;
}

}  // namespace setup
}  // namespace ota_test
