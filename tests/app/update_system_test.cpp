// The system-image worker on fake flash inside the sandbox (system() and sleep() are replaced in
// this executable, so "kill -9 $(pidof tarvik)" is only recorded), the image listing, and the
// package check against the real md5sum.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ota.h"
#include "app/update_system.h"
#include "fakedev.h"
#include "gui/minigui.h"
#include "installer/dlmap.h"
#include "installer/image.h"
#include "sandbox.h"
#include "tests/app/app_test_util.h"
#include "tests/app/fake_process.h"
#include "tests/app/report_window.h"
#include "tools/imagetool/imagetool.h"

using app_test::ClearProcessCalls;
using app_test::Companion;
using app_test::ItemData;
using app_test::Listing;
using app_test::PlacePackageFile;
using app_test::ProcessCalls;

namespace {

// The one call the replaced system() records when the worker stops that process before an install;
// tests expect exactly this entry whenever an install is attempted.
const char kKill[] = "system: kill -9 $(pidof tarvik)";
// Each fake partition file is 64 KiB of 0xff, larger than the 3000- and 5000-byte items written
// into it.
const size_t kPartSize = 65536;
// Size of the fake boot device file: 0x10000 bytes plus one partition size, 131072 bytes in all.
const size_t kBootDeviceSize = 0x10000 + 65536;

// trunc replaces any old content; an empty vector creates an empty file, as used for the fake
// cmdline.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Reads at most n bytes and shrinks the result to what was read, so a short file gives a shorter
// vector that fails comparison instead of trailing zeros.
std::vector<uint8_t> ReadBytes(const std::string& path, size_t n) {
    std::vector<uint8_t> bytes(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// A small image: boot and rootfs in the download map, boot0 and u-boot.
ota_image::Image SmallImage(uint32_t seed) {
    // The two part lines map boot and rootfs to their items; each of the four items gets random
    // content from its own seed (seed to seed + 3), so images made with different seeds differ.
    ota_image::Image image;
    std::string error;
    const std::string desc =
        "map\n"
        "part boot   KERNEL_FEX000000\n"
        "part rootfs ROOTFS_FEX000000\n"
        "item KERNEL_FEX000000 size=3000 content=random:" +
        std::to_string(seed) +
        "\n"
        "item ROOTFS_FEX000000 size=5000 content=random:" +
        std::to_string(seed + 1) +
        "\n"
        "item 1234567890BNOR_0 size=2000 content=random:" +
        std::to_string(seed + 2) +
        "\n"
        "item BOOTPKG-NOR00000 size=4000 content=random:" +
        std::to_string(seed + 3) + "\n";
    // A parse failure is only an EXPECT, so the test goes on with whatever the image holds.
    EXPECT_TRUE(ota_image::ParseDescription(desc, "/", &image, &error)) << error;
    return image;
}

class Worker : public testing::Test {
  protected:
    // Started once per suite; SetUp asserts started_ so each test fails instead of running without
    // the window system.
    static void SetUpTestSuite() { started_ = app_test::StartDummyGui(); }
    static void TearDownTestSuite() { app_test::StopDummyGui(); }
    void SetUp() override {
        // The bindings below replace /dev and /proc paths, which the sandbox is required for.
        OTA_REQUIRE_SANDBOX();
        ASSERT_TRUE(started_);
        ClearProcessCalls();
        // Clears fake device state left by an earlier test, so FlashWritten sees only this test's
        // calls.
        fakedev_reset();
        // The serial gives every test a new directory, so each mkdir below must succeed.
        static int serial = 0;
        root_ = ota_test::ScratchDir() + "/worker-" + std::to_string(++serial);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/mtd_name").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/pkg").c_str(), 0755), 0);
        for (const char* p : {"boot", "rootfs"})
            WriteBytes(root_ + "/mtd_name/" + p, std::vector<uint8_t>(kPartSize, 0xff));
        WriteBytes(root_ + "/mtdblock0", std::vector<uint8_t>(kBootDeviceSize, 0xff));
        WriteBytes(root_ + "/cmdline", {});
        // The fake partitions, boot device and empty kernel command line are bound over the paths
        // the worker opens; bound_ is set only once all three bindings are made.
        ASSERT_TRUE(ota_test::BindOver(root_ + "/mtd_name", "/dev/mtd_name"));
        ASSERT_TRUE(ota_test::BindOver(root_ + "/mtdblock0", "/dev/mtdblock0"));
        ASSERT_TRUE(ota_test::BindOver(root_ + "/cmdline", "/proc/cmdline"));
        bound_ = true;
        // Registers each path with the fake device layer, whose log FlashWritten reads.
        for (const char* p : {"/dev/mtd_name/boot", "/dev/mtd_name/rootfs", "/dev/mtdblock0"})
            ASSERT_EQ(fakedev_add_file(p), 0);
        pkg_ = root_ + "/pkg/";
    }
    void TearDown() override {
        if (bound_) {
            // Unbound in the reverse order of binding.
            ota_test::Unbind("/proc/cmdline");
            ota_test::Unbind("/dev/mtdblock0");
            ota_test::Unbind("/dev/mtd_name");
        }
        fakedev_reset();
        // An image handle left open is closed and both handle globals are cleared, so the next
        // test starts with none.
        if (image_handle != nullptr) {
            img_close(image_handle);
            image_handle = nullptr;
        }
        item_handle = nullptr;
    }

    // Runs the worker on dir and waits for its report (at most 60 s).
    void Run(const std::string& dir) {
        // The window belongs to the test thread, so its message loop runs here while the worker
        // posts its report to this hwnd.
        app_test::ReportWindow window;
        ASSERT_NE(window.hwnd(), HWND_INVALID);
        dir_ = dir;
        UpdateSystemModule* module = new UpdateSystemModule(window.hwnd());
        EXPECT_EQ(module->hwnd, window.hwnd());
        // stdout and stderr of the start and the wait are captured and shown when the flash check
        // fails.
        ota_test::Output out = ota_test::Capture([&] {
            // start returning 0 means the worker was launched; the report is then awaited for up
            // to 60 s.
            EXPECT_EQ(module->start(dir_.c_str()), 0);
            window.WaitForReport(60000);
        });
        installer_out_ = out.out + out.err;
        // The results are copied before the window is destroyed at the end of this scope.
        reports = window.reports();
        reported = window.result();
        reported_l = window.lparam();
        // The module is deleted only after the wait has ended.
        delete module;
    }
    // True when any entry in the fake device log is a write; SetUp's reset, or the log clear in
    // ImagePathLength, limits the log to one run.
    bool FlashWritten() {
        for (const fakedev_call& call : fakedev_log())
            if (call.request == FAKEDEV_WRITE)
                return true;
        return false;
    }

    static bool started_;
    std::string root_, pkg_, dir_, installer_out_;
    bool bound_ = false;
    int reports = 0;
    // 0xdead stays when no report arrives, so a missing report cannot pass for result 0.
    WPARAM reported = 0xdead;
    LPARAM reported_l = 0xdead;
};
bool Worker::started_ = false;

// One worker case: the package files, the expected wParam, whether the kill call is expected
// (stops_camera) and whether flash writes and partition contents are expected (installs).
struct RoadCase {
    const char* name;
    std::vector<std::string> files;  // in pkg/: ".img" files get a small image, others text
    const char* broken;              // an .img file that holds no image
    bool missing_dir;
    int result;
    bool stops_camera;
    bool installs;
    Companion companion = Companion::None;  // "update.img" beside its companion, listed so
};

// Lets gtest print a case by its name.
void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class Road : public Worker, public testing::WithParamInterface<RoadCase> {};

TEST_P(Road, OneReport) {
    const RoadCase& c = GetParam();
    ota_image::Image image = SmallImage(11);
    for (const std::string& f : c.files) {
        std::string error;
        // The suffix check is case-sensitive, so "a.IMG" and "b.img.bak" become text files and not
        // images.
        if (f.size() >= 4 && f.compare(f.size() - 4, 4, ".img") == 0)
            ASSERT_TRUE(ota_image::WriteImage(image, pkg_ + f, &error)) << error;
        else
            std::ofstream(pkg_ + f) << "not a package";
    }
    // A text file under an .img name, so the worker finds a package it cannot install.
    if (c.broken != nullptr)
        std::ofstream(pkg_ + c.broken) << "not an image";
    std::string placed;
    if (c.companion != Companion::None) {
        std::string error;
        // PlacePackageFile writes update.img through the callback and sets its companion beside it
        // in the listing order given; an empty result means placing failed.
        placed = PlacePackageFile(pkg_, "update", ".img", c.companion, [&](const std::string& p) {
            return ota_image::WriteImage(image, p, &error);
        });
        ASSERT_FALSE(placed.empty()) << error;
    }
    // missing_dir points the worker at a directory that was never made.
    Run(c.missing_dir ? root_ + "/nowhere/" : pkg_);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, static_cast<WPARAM>(c.result));
    // Every case expects lParam 0 in the report.
    EXPECT_EQ(reported_l, 0u);
    std::vector<std::string> calls;
    if (c.stops_camera)
        calls.push_back(kKill);
    // The kill is recorded exactly when an install is attempted, and no other process call is
    // allowed.
    EXPECT_EQ(ProcessCalls(), calls);
    EXPECT_EQ(FlashWritten(), c.installs) << installer_out_;
    if (c.installs) {
        // Only the first 3000 and 5000 bytes are compared; the rest of each partition is not
        // checked.
        EXPECT_EQ(ReadBytes(root_ + "/mtd_name/boot", 3000), ItemData(image, "KERNEL_FEX000000"));
        EXPECT_EQ(ReadBytes(root_ + "/mtd_name/rootfs", 5000), ItemData(image, "ROOTFS_FEX000000"));
    }
    // Listed last, a companion taken for an image fails the install; listed first, only the
    // listing shows it.
    if (c.companion != Companion::None) {
        std::vector<std::string> names;
        // Only the image is listed; the companion file does not count as an image.
        EXPECT_EQ(findImageFiles(names, pkg_), 0);
        EXPECT_EQ(names, std::vector<std::string>{placed});
    }
}

// NoDirectory and NoImage report NO_PACKAGE without stopping the process; InstallFails has only a
// broken update.img, so the process is stopped but nothing is written.
INSTANTIATE_TEST_SUITE_P(
    UpdateSystem, Road,
    testing::Values(RoadCase{"NoDirectory", {}, nullptr, true, OTA_RESULT_NO_PACKAGE, false, false},
                    RoadCase{"NoImage",
                             {"notes.txt", "a.IMG", "b.img.bak"},
                             nullptr,
                             false,
                             OTA_RESULT_NO_PACKAGE,
                             false,
                             false},
                    RoadCase{"Installed",
                             {"update.img", "notes.txt"},
                             nullptr,
                             false,
                             OTA_RESULT_SUCCEEDED,
                             true,
                             true},
                    RoadCase{
                        "InstallFails", {}, "update.img", false, OTA_RESULT_FAILED, true, false},
                    // Names that begin with "." are no package files, images or not.
                    RoadCase{"OnlyDotImages",
                             {".update.img", "._update.img", ".img"},
                             nullptr,
                             false,
                             OTA_RESULT_NO_PACKAGE,
                             false,
                             false},
                    // The companion (no image) listed before or after the image.
                    RoadCase{"CompanionListedFirst",
                             {},
                             nullptr,
                             false,
                             OTA_RESULT_SUCCEEDED,
                             true,
                             true,
                             Companion::ListedFirst},
                    RoadCase{"CompanionListedLast",
                             {},
                             nullptr,
                             false,
                             OTA_RESULT_SUCCEEDED,
                             true,
                             true,
                             Companion::ListedLast}),
    [](const testing::TestParamInfo<RoadCase>& p) { return std::string(p.param.name); });

// Image paths of 127 characters are installed; 128 fail before any flash write.
TEST_F(Worker, ImagePathLength) {
    // Each round builds a path of exactly this many characters and runs the worker on it.
    for (size_t length : {127u, 128u}) {
        SCOPED_TRACE(length);
        // Cleared per round so the 128 case does not see the 127 case's calls or writes.
        ClearProcessCalls();
        fakedev_log_clear();
        const std::string name = "a.img";
        // The 1 is the slash after the padding directory; with a 40-character pkg_ and length 127,
        // pad is 81, dir is 122 characters and dir plus name is 127.
        const size_t pad = length - pkg_.size() - 1 - name.size();
        const std::string dir = pkg_ + std::string(pad, 'p') + "/";
        ASSERT_EQ(dir.size() + name.size(), length);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string error;
        ASSERT_TRUE(ota_image::WriteImage(SmallImage(3), dir + name, &error)) << error;
        Run(dir);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(reported,
                  static_cast<WPARAM>(length == 127 ? OTA_RESULT_SUCCEEDED : OTA_RESULT_FAILED));
        // The kill is expected for both lengths, so the length check comes after the process is
        // stopped.
        EXPECT_EQ(ProcessCalls(), std::vector<std::string>{kKill});
        EXPECT_EQ(FlashWritten(), length == 127);
        reports = 0;
    }
}

// Of two images only the one listed last is installed.
TEST_F(Worker, LastListedImageIsInstalled) {
    // Different seeds make the two images' boot items differ, so the installed one can be told
    // apart.
    ota_image::Image first = SmallImage(21), second = SmallImage(41);
    std::string error;
    ASSERT_TRUE(ota_image::WriteImage(first, pkg_ + "one.img", &error)) << error;
    ASSERT_TRUE(ota_image::WriteImage(second, pkg_ + "two.img", &error)) << error;
    // The expected image is picked from directory order, which the worker follows, and not from
    // the names.
    std::vector<std::string> listed = Listing(pkg_);
    ASSERT_EQ(listed.size(), 2u);
    const ota_image::Image& last = listed.back() == "one.img" ? first : second;
    Run(pkg_);
    EXPECT_EQ(reported, static_cast<WPARAM>(OTA_RESULT_SUCCEEDED));
    EXPECT_EQ(ReadBytes(root_ + "/mtd_name/boot", 3000), ItemData(last, "KERNEL_FEX000000"));
}

// ---- Listing ----

TEST(FindImageFiles, NamesThatCount) {
    // mkdtemp replaces the XXXXXX in place and creates the directory.
    char dir[] = "/tmp/app-find-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = std::string(dir) + "/";
    // Names starting with ".", an upper-case suffix, longer or other suffixes and "img" without a
    // dot: only "a.img" counts among these files.
    const char* files[] = {".img",   "a.img", "b.IMG",   "c.img.old", "img",
                           "d.imgx", "x",     "._a.img", ".e.img"};
    for (const char* f : files)
        std::ofstream(d + f) << "x";
    // A directory with an .img name is listed; one whose name starts with "." is not.
    ASSERT_EQ(mkdir((d + "sub.img").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + ".sub.img").c_str(), 0755), 0);
    // The vector starts with "kept" to show that findImageFiles appends and does not clear it.
    std::vector<std::string> out = {"kept"};
    EXPECT_EQ(findImageFiles(out, d), 0);
    std::vector<std::string> want = {"kept"};
    // Expected names are taken in directory order from Listing, which is not sorted.
    for (const std::string& name : Listing(d))
        if (name == "a.img" || name == "sub.img")
            want.push_back(name);
    EXPECT_EQ(out, want) << "listing order; a directory counts too, no name beginning with \".\"";

    std::vector<std::string> none;
    // A missing directory gives -1.
    EXPECT_EQ(findImageFiles(none, d + "missing/"), -1);
    for (const char* f : files)
        unlink((d + f).c_str());
    rmdir((d + "sub.img").c_str());
    rmdir((d + ".sub.img").c_str());
    // A directory with no image names also gives -1 and leaves the vector empty.
    EXPECT_EQ(findImageFiles(none, d), -1);
    EXPECT_TRUE(none.empty());
    rmdir(dir);
}

// ---- Package check with the real md5sum ----

class Md5 : public testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own temporary base directory.
        char tmpl[] = "/tmp/app-md5-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : made_)
            unlink(f.c_str());
        // Files first, then directories in reverse order of creation, then the base, which must
        // then be empty.
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
            rmdir(it->c_str());
        rmdir(base_.c_str());
    }
    // A directory under the base and a file in it with known content.
    std::string Make(const std::string& sub, const std::string& name, const std::string& text) {
        // An empty sub gives "<base>/", which becomes "<base>//" below;
        // LongLinesAndTheCommandLimit counts on those two slashes.
        std::string dir = base_ + "/" + sub;
        if (!sub.empty()) {
            // The mkdir result is not checked, so a sub that already exists is reused.
            mkdir(dir.c_str(), 0755);
            dirs_.push_back(dir);
        }
        dir += "/";
        std::ofstream(dir + name) << text;
        made_.push_back(dir + name);
        return dir;
    }
    std::string base_;
    std::vector<std::string> made_, dirs_;
};

// md5("hello\n")
const char kHello[] = "b1946ac92492d2347c6235b4d2611184";

struct Md5Case {
    const char* name;
    const char* sub;  // directory under the base
    std::string file;
    std::string expected;
    int result;
};

TEST_F(Md5, CompareFileMd5) {
    // The same digest in upper case; the comparison is case-sensitive, so it gives 0.
    const std::string upper = "B1946AC92492D2347C6235B4D2611184";
    // The expected digest must match all 32 characters: 31 characters, 33 characters and an empty
    // string all give 0.
    const Md5Case cases[] = {
        {"match", "", "f.img", kHello, 1},
        {"other digest", "", "f.img", "00000000000000000000000000000000", 0},
        {"empty expected", "", "f.img", "", 0},
        {"prefix only", "", "f.img", std::string(kHello).substr(0, 31), 0},
        {"upper case", "", "f.img", upper, 0},
        {"too long", "", "f.img", std::string(kHello) + "0", 0},
        {"blank and quote", "it's a dir", "f g.img", kHello, 1},
        {"shell text", "x;$(touch pwned)`touch pwned2`", "f.img", kHello, 1},
        // md5sum escapes such names, which gives no digest.
        {"backslash", "", "back\\slash.img", kHello, 0},
    };
    for (const Md5Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with the same directory and file name rewrite the same file with "hello\n".
        std::string dir = Make(c.sub, c.file, "hello\n");
        EXPECT_EQ(compareFileMd5(c.file, c.expected, dir), c.result);
    }
    // The relative paths check the current directory: the shell syntax in the directory name was
    // never run, so the path reached md5sum quoted.
    EXPECT_EQ(access("pwned", F_OK), -1);
    EXPECT_EQ(access("pwned2", F_OK), -1);
    // A missing file gives 0.
    EXPECT_EQ(compareFileMd5("missing.img", kHello, base_ + "/"), 0);
    // A command over 127 characters is not run.
    std::string dir = Make(std::string(100, 'l'), "f.img", "hello\n");
    EXPECT_EQ(compareFileMd5("f.img", kHello, dir), 0);
}

// md5sum's line may be longer than 127 characters while its command fits: the digest is the
// start of the whole first line, never a piece of the name, and a long line still passes.
TEST_F(Md5, LongLinesAndTheCommandLimit) {
    // The name carries this other digest after "CN_", so a parser that read the digest from the
    // name would find it.
    const std::string fake = "d41d8cd98f00b204e9800998ecf8427e";  // md5 of nothing
    // "md5sum '" + path + "'" is 9 + path characters; the line is 34 + path characters.
    const size_t base = base_.size() + 2;  // Make("", ...) gives "<base>//"
    for (size_t path_length : {118u, 119u}) {
        SCOPED_TRACE(path_length);
        const std::string tail = "CN_" + fake + ".img";
        // The name is padded with 'n' so that dir plus name is exactly path_length.
        const std::string name = std::string(path_length - base - tail.size(), 'n') + tail;
        const std::string dir = Make("", name, "hello\n");
        ASSERT_EQ(dir.size() + name.size(), path_length);
        // 118 + 9 = 127 fits and runs md5sum; 119 + 9 = 128 does not. In both, md5sum's line is 34
        // + path, 152 or 153 characters, longer than the limit.
        const int fits = path_length + 9 <= 127 ? 1 : 0;
        EXPECT_EQ(compareFileMd5(name, kHello, dir), fits) << "the real digest";
        // The digest in the name never matches, since the digest must start md5sum's line.
        EXPECT_EQ(compareFileMd5(name, fake, dir), 0) << "the name's digest";
        // The name claims a different digest from the content's, so the package check gives 0.
        EXPECT_EQ(checkPackageMd5({name}, dir), 0);
        // Removed here and popped from made_ so TearDown does not unlink it again.
        unlink((dir + name).c_str());
        made_.pop_back();
    }
}

// md5sum failing (a directory, a file it cannot read) or escaping the name gives no digest.
TEST_F(Md5, NoDigestWithoutAPlainLine) {
    const std::string d = base_ + "/";
    // md5sum fails on a directory, so there is no digest line.
    ASSERT_EQ(mkdir((d + "dir.img").c_str(), 0755), 0);
    dirs_.push_back(d + "dir.img");
    EXPECT_EQ(compareFileMd5("dir.img", kHello, d), 0);
    // A newline in the directory makes md5sum escape the name, so its line does not start with the
    // digest.
    const std::string sub = Make("new\nline", "f.img", "hello\n");
    EXPECT_EQ(compareFileMd5("f.img", kHello, sub), 0);
    // Root can read a mode-0 file, so this case runs only for other users.
    if (geteuid() != 0) {
        std::string locked = Make("", "locked.img", "hello\n");
        chmod((locked + "locked.img").c_str(), 0);
        EXPECT_EQ(compareFileMd5("locked.img", kHello, locked), 0);
    }
}

// The digest must follow the last "CN_" in the name, or the "EN_" when there is no "CN_"; an empty
// list or two names, even two matching ones, give 0.
TEST_F(Md5, CheckPackageMd5) {
    const std::string h = kHello;
    struct Case {
        std::vector<std::string> names;
        int result;
    };
    const Case cases[] = {
        {{"CN_" + h + ".img"}, 1},
        {{"EN_" + h + ".img"}, 1},
        {{"CN_debug_" + h + ".img"}, 1},
        {{"EN_debug_" + h + ".img"}, 1},
        {{"x_EN_CN_" + h + ".img"}, 1},
        {{"CN_" + h + "_EN_x.img"}, 1},  // "EN_" only when there is no "CN_"
        {{"EN_" + h + "_CN_x.img"}, 0},  // read after the last "CN_"
        {{"CN_B1946AC92492D2347C6235B4D2611184.img"}, 0},
        {{"CN_"}, 0},          // nothing after the prefix
        {{"debug_x_CN_"}, 0},  // the start lies beyond the name
        {{"firmware.img"}, 0},
        {{}, 0},
        {{"CN_" + h + ".img", "CN_" + h + ".img"}, 0},
    };
    for (const Case& c : cases) {
        std::string dir = base_ + "/";
        // Files pile up in the base across cases; empty names create none.
        for (const std::string& n : c.names)
            if (!n.empty())
                Make("", n, "hello\n");
        // Each case is labelled by its first name, or "(none)".
        SCOPED_TRACE(c.names.empty() ? std::string("(none)") : c.names[0]);
        EXPECT_EQ(checkPackageMd5(c.names, dir), c.result);
    }
}

}  // namespace
