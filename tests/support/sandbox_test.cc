// The in-process sandbox: its /dev is private, binds come and go, output is captured.
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace {

using ota_test::Slurp;
using ota_test::Spit;

// lstat looks at the path itself, so the symlinks among the nodes (such as /dev/fd or /dev/stdin)
// count as present even when their target is not reachable.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A failed host read is recorded as a non-fatal failure and gives an empty string, so the caller's
// comparison then fails as well.
std::string HostText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(ota_test::HostRead(path, &text)) << path;
    return text;
}

TEST(Sandbox, DevIsPrivateAndHasTheUsualNodes) {
    OTA_REQUIRE_SANDBOX();
    for (const char* node :
         {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/ptmx",
          "/dev/pts", "/dev/shm", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"})
        EXPECT_TRUE(Exists(node)) << node;
    // /dev/null must take the byte, and /dev/full must refuse it with ENOSPC; a plain file in
    // their place would accept both writes.
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    // A pty from the private devpts instance.
    fd = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(grantpt(fd), 0);
    EXPECT_EQ(unlockpt(fd), 0);
    // ptsname returns the slave path of this pty; finding it under the /dev/pts seen here shows
    // that this instance allocated it.
    EXPECT_TRUE(Exists(ptsname(fd)));
    close(fd);
}

TEST(Sandbox, BindCreatesNodesOnlyInsideAndUnbindRemovesThem) {
    OTA_REQUIRE_SANDBOX();
    // Without a scratch directory the paths below would be relative, and the BindOver calls would
    // be testing something else.
    ASSERT_FALSE(ota_test::ScratchDir().empty());
    std::string flash = ota_test::ScratchDir() + "/flash.bin";
    Spit(flash, "flash");
    // Neither mtd_name nor the node exists beforehand, so BindOver has to create both inside the
    // sandbox's /dev.
    const std::string target = "/dev/mtd_name/ota_support_test_node";
    ASSERT_TRUE(ota_test::BindOver(flash, target));
    EXPECT_EQ(Slurp(target), "flash");
    // Writes through the bound path land in the source.
    Spit(target, "changed");
    EXPECT_EQ(Slurp(flash), "changed");
    // The host's /dev never sees the node (its own /dev is a different file system).
    ASSERT_TRUE(ota_test::HostExists("/dev/null")) << "cannot look at the host's /dev";
    EXPECT_FALSE(ota_test::HostExists(target));
    // Neither the node nor the directory created for it may appear on the host.
    EXPECT_FALSE(ota_test::HostExists("/dev/mtd_name"));
    ASSERT_TRUE(ota_test::Unbind(target));
    // Unbind also removes the node it created, while the source keeps what was written through the
    // bind.
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ(Slurp(flash), "changed");
}

TEST(Sandbox, ReadOnlyBindRefusesWrites) {
    OTA_REQUIRE_SANDBOX();
    std::string src = ota_test::ScratchDir() + "/ro.txt";
    Spit(src, "keep");
    // The final true asks for a read-only bind.
    ASSERT_TRUE(ota_test::BindOver(src, "/dev/ro-test", true));
    int fd = open("/dev/ro-test", O_WRONLY);
    // EROFS shows that the refusal comes from the read-only mount, not from file permissions.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    // Only reached when the open wrongly succeeded; closing keeps the descriptor from leaking.
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(Slurp("/dev/ro-test"), "keep");
    ASSERT_TRUE(ota_test::Unbind("/dev/ro-test"));
}

TEST(Sandbox, BindsOverExistingHostFilesWithoutChangingThem) {
    OTA_REQUIRE_SANDBOX();
    // Taken before the bind, so the host's view and the view after Unbind can both be compared
    // with it.
    std::string host_cmdline = Slurp("/proc/cmdline");
    std::string fake = ota_test::ScratchDir() + "/cmdline";
    Spit(fake, "root=/dev/mtdblock3 ota=1\n");
    ASSERT_TRUE(ota_test::BindOver(fake, "/proc/cmdline", true));
    EXPECT_EQ(Slurp("/proc/cmdline"), "root=/dev/mtdblock3 ota=1\n");
    EXPECT_EQ(HostText("/proc/cmdline"), host_cmdline);
    ASSERT_TRUE(ota_test::Unbind("/proc/cmdline"));
    // The target existed before the bind, so Unbind only uncovers it and the host's contents show
    // again.
    EXPECT_EQ(Slurp("/proc/cmdline"), host_cmdline);
}

TEST(Sandbox, MissingTargetOutsideDevGoesIntoAnOverlay) {
    OTA_REQUIRE_SANDBOX();
    // /etc/ota-support-test does not exist, so the file and its directory have to be created in an
    // overlay rather than on the host.
    const std::string target = "/etc/ota-support-test/velto-keyboard.kl";
    ASSERT_FALSE(Exists(target));
    std::string src = ota_test::ScratchDir() + "/layout.kl";
    Spit(src, "key 116 POWER\n");
    ASSERT_TRUE(ota_test::BindOver(src, target));
    EXPECT_EQ(Slurp(target), "key 116 POWER\n");
    EXPECT_TRUE(ota_test::HostExists("/etc/passwd"));
    EXPECT_FALSE(ota_test::HostExists("/etc/ota-support-test"));
    // Both files are checked so the overlay is known to add the new entry while still showing what
    // the host already has.
    EXPECT_TRUE(Exists("/etc/passwd"));  // the overlay still shows the host's files
    ASSERT_TRUE(ota_test::Unbind(target));
    EXPECT_FALSE(Exists(target));
}

TEST(Sandbox, RefusesBadTargets) {
    OTA_REQUIRE_SANDBOX();
    std::string src = ota_test::ScratchDir() + "/any";
    Spit(src, "x");
    // Capture collects the refusal messages so they can be checked and kept out of the test log.
    ota_test::Output o = ota_test::Capture([&] {
        // The four refusals are a relative target, a target with "..", a missing target under
        // /proc, and a missing source.
        EXPECT_FALSE(ota_test::BindOver(src, "relative/path"));
        EXPECT_FALSE(ota_test::BindOver(src, "/dev/../etc/x"));
        EXPECT_FALSE(ota_test::BindOver(src, "/proc/no-such-node"));
        EXPECT_FALSE(ota_test::BindOver(ota_test::ScratchDir() + "/missing", "/dev/x"));
    });
    EXPECT_NE(o.err.find("BindOver: "), std::string::npos) << o.err;
    // The missing-source case must not leave a created /dev/x behind.
    EXPECT_FALSE(Exists("/dev/x"));
}

TEST(Sandbox, SmallTmpfsGivesShortWritesAndEnospc) {
    OTA_REQUIRE_SANDBOX();
    const std::string dir = "/dev/small";
    // The tmpfs is capped at 8192 bytes, so a single 12288-byte write cannot fit.
    ASSERT_TRUE(ota_test::MountSmallTmpfs(dir, 8192));
    int fd = open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(12288, 'a');
    ssize_t n = write(fd, block.data(), block.size());
    // The first write stores only part of the block and reports that shorter count; the second
    // finds no room left and fails with ENOSPC.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<ssize_t>(block.size()));
    EXPECT_EQ(write(fd, block.data(), block.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    ASSERT_TRUE(ota_test::Unbind(dir));
    // The mount point was created by MountSmallTmpfs, and Unbind removes it too.
    EXPECT_FALSE(Exists(dir));
}

TEST(Sandbox, CaptureSeparatesStreamsAtDescriptorLevel) {
    // No sandbox is required here: Capture works in any process.
    ota_test::Output o = ota_test::Capture([] {
        printf("printf ");
        puts("puts");
        fputs("stderr ", stderr);
        // perror appends the text for the current errno, which is why ENOENT is set just before
        // the call.
        errno = ENOENT;
        perror("perror");
        ssize_t n = write(STDOUT_FILENO, "raw\n", 4);
        (void)n;
    });
    // The order shows that the buffered stdio text reached descriptor 1 before the raw write did.
    EXPECT_EQ(o.out, "printf puts\nraw\n");
    EXPECT_EQ(o.err, "stderr perror: No such file or directory\n");
    // Both streams are back afterwards.
    ota_test::Output again = ota_test::Capture([] { printf("again"); });
    EXPECT_EQ(again.out, "again");
}

TEST(Sandbox, NoProgramStartedHereMayReboot) {
    OTA_REQUIRE_SANDBOX();
    // The CapBnd line of /proc/self/status holds the bounding set as a hexadecimal mask.
    std::string status = Slurp("/proc/self/status");
    size_t at = status.find("CapBnd:");
    ASSERT_NE(at, std::string::npos);
    // at + 7 skips "CapBnd:", and stoull skips the whitespace that follows and parses the rest in
    // base 16.
    unsigned long long bounding = std::stoull(status.substr(at + 7), nullptr, 16);
    // Bit 22 of the mask is CAP_SYS_BOOT.
    EXPECT_EQ(bounding & (1ull << 22), 0u) << "CAP_SYS_BOOT still in the bounding set";
}

}  // namespace
