// The real program end to end inside ota-sandbox: a package folder under /mnt, a fake
// 1280 x 720 frame buffer with FB_SYNC whose pans are captured as frames, the build's fonts,
// the sample language file over its fixed path, flash as files and fake MTD devices, and
// recorders for pidof, reboot and sml. A run ends when "reboot -f" is recorded.
//
// The golden frames in tests/app/golden/ are remade with
//   OTA_REMAKE_GOLDEN=1 <build>/tests/app/app_e2e_test
//   --gtest_filter='*Succeeded*:*Broken*:*NoImage*'
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_modem.h"
#include "fake_sml.h"
#include "files.h"
#include "input_nodes.h"
#include "run_captured.h"
#include "tests/app/app_test_util.h"
#include "tools/fb2png/fb2png.h"
#include "tools/imagetool/imagetool.h"

namespace {

using app_test::Companion;
using app_test::ItemData;
using app_test::PlacePackageFile;
using ota_test::Slurp;
using ota_test::Spit;

const int kScreenW = 1280, kScreenH = 720;
const size_t kPart = 1048576, kMtd = 1048576, kBootDevice = 0x10000 + 2097152;
const char* const kPlain[] = {"boot", "rootfs", "bootlogo", "env"};
const char kLanguage[] = "/usr/share/minigui/res/lang/zh-CN.xml";

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names = app_test::Listing(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The runner (through the emulator in cross builds); output and error together.
int RunSandbox(const std::vector<std::string>& args, std::string* output) {
    ota_test::RunResult r = ota_test::RunCaptured(
        ota_test::RunnerCommand(OTA_RUNNER_EMULATOR, OTA_SANDBOX_RUNNER, args));
    *output = r.out + r.err;
    return r.code;
}

// A captured frame as RGB (alpha dropped, as on the display).
struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

bool ReadRaw(const std::string& path, Rgb* out) {
    std::string raw = Slurp(path);
    if (raw.size() < static_cast<size_t>(kScreenW) * kScreenH * 4)
        return false;
    out->w = kScreenW;
    out->h = kScreenH;
    out->px.clear();
    for (size_t i = 0; i < static_cast<size_t>(kScreenW) * kScreenH; ++i) {
        out->px.push_back(static_cast<uint8_t>(raw[i * 4 + 2]));
        out->px.push_back(static_cast<uint8_t>(raw[i * 4 + 1]));
        out->px.push_back(static_cast<uint8_t>(raw[i * 4 + 0]));
    }
    return true;
}

bool ReadPng(const std::string& path, Rgb* out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    out->w = static_cast<int>(image.width);
    out->h = static_cast<int>(image.height);
    out->px.assign(PNG_IMAGE_SIZE(image), 0);
    bool ok = png_image_finish_read(&image, nullptr, out->px.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

struct FrameLine {
    std::string file;
    double realtime;
};

std::vector<FrameLine> FramesLog(const std::string& dir) {
    std::vector<FrameLine> frames;
    std::istringstream in(Slurp(dir + "/frames.log"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        FrameLine f;
        std::string word;
        words >> f.file;
        f.realtime = -1;
        while (words >> word)
            if (word.rfind("realtime=", 0) == 0)
                f.realtime = atof(word.c_str() + 9);
        frames.push_back(f);
    }
    return frames;
}

double MtimeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

enum class Package { Good, Broken, None };

struct Variant {
    const char* name;
    const char* folder;  // under /mnt
    bool trailing_slash;
    Package package;
    bool fonts;
    int exit_code;                    // 0: stopped when "reboot -f" was recorded
    const char* record;               // the commands recorded, one a line
    std::vector<const char*> golden;  // the last frames, by golden name
    Companion companion = Companion::None;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

// A run of the real program in the sandbox: its folder, flash, frame buffer and configuration.
class Sandboxed : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ota-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        w_ = tmpl;
        std::string probe;
        int code = RunSandbox({"--", "true"}, &probe);
        if (code == 77)
            GTEST_SKIP() << "needs the sandbox (root or user namespaces): " << probe;
        ASSERT_EQ(code, 0) << probe;
    }
    void TearDown() override {
        if (HasFailure() || getenv("OTA_KEEP_E2E") != nullptr) {
            printf("run kept in %s\n", w_.c_str());
            return;
        }
        std::string cmd = "rm -rf -- '" + w_ + "'";
        if (!w_.empty() && system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot clean " << w_;
    }

    // Flash as the demo has it: plain partitions erased, the custom partition holding old
    // data, the boot device erased.
    void MakeFlash() {
        ASSERT_EQ(mkdir((w_ + "/flash").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((w_ + "/flash/mtd_name").c_str(), 0755), 0);
        for (const char* p : kPlain)
            Spit(w_ + "/flash/mtd_name/" + p, std::string(kPart, '\xff'));
        Spit(w_ + "/flash/mtd_name/char_overlay", std::string(kMtd, '\xff'));
        Spit(w_ + "/flash/mtd_name/char_custom", std::string(kMtd, '\0'));
        Spit(w_ + "/flash/mtdblock0", std::string(kBootDevice, '\xff'));
        Spit(w_ + "/flash/cmdline", "console=ttyS0,115200 mbr=fc000\n");
        Spit(w_ + "/fb0", std::string(static_cast<size_t>(kScreenW) * kScreenH * 4, '\0'));
        Spit(w_ + "/fakedev.conf",
             "mtd /dev/mtd_name/char_overlay size=1048576 erasesize=65536 type=3 flags=0xc00\n"
             "mtd /dev/mtd_name/char_custom size=1048576 erasesize=65536 type=3 flags=0xc00\n"
             "fb /dev/fb0 xres=1280 yres=720 capture=" +
                 w_ + "/frames\n");
        ASSERT_EQ(mkdir((w_ + "/frames").c_str(), 0755), 0);
        flash_before_ = FlashBytes();
    }
    std::string FlashBytes() {
        std::string all;
        for (const char* p : kPlain)
            all += Slurp(w_ + "/flash/mtd_name/" + p);
        all += Slurp(w_ + "/flash/mtd_name/char_custom");
        return all + Slurp(w_ + "/flash/mtdblock0");
    }
    // The window system's configuration: the frame buffer, the build's fonts (or none).
    void MakeConfig(bool fonts) {
        std::string cfg = Slurp(std::string(OTA_FONT_DIR) + "/MiniGUI.cfg");
        ASSERT_FALSE(cfg.empty());
        size_t at = cfg.find("gal_engine=dummy");
        ASSERT_NE(at, std::string::npos);
        cfg.replace(at, strlen("gal_engine=dummy"), "gal_engine=fbcon");
        if (!fonts) {
            size_t kpf = cfg.find("[kpf]");
            size_t next = cfg.find("\n[", kpf);
            cfg.erase(kpf, next == std::string::npos ? std::string::npos : next + 1 - kpf);
        }
        Spit(w_ + "/MiniGUI.cfg", cfg);
    }
    // The program with these arguments; extra runner options go before the command.
    int RunProgram(const std::vector<std::string>& program_args,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        Spit(w_ + "/record", "");
        Spit(w_ + "/fakedev.log", "");
        // Option and value pairs.
        const std::pair<const char*, std::string> options[] = {
            {"--bind", w_ + "/flash/mtd_name:/dev/mtd_name"},
            {"--bind", w_ + "/flash/mtdblock0:/dev/mtdblock0"},
            {"--ro-bind", w_ + "/flash/cmdline:/proc/cmdline"},
            {"--bind", w_ + "/fb0:/dev/fb0"},
            {"--bind", w_ + "/mnt:/mnt"},
            {"--bind", w_ + "/frames:" + w_ + "/frames"},
            {"--ro-bind", std::string(OTA_SAMPLE_LANGUAGE_FILE) + ":" + kLanguage},
            {"--env", "MG_CFG_FILE=" + w_ + "/MiniGUI.cfg"},
            {"--env", "FB_SYNC=1"},
            {"--preload", OTA_FAKEDEV_PRELOAD},
            {"--fakedev-config", w_ + "/fakedev.conf"},
            {"--fakedev-log", w_ + "/fakedev.log"},
            {"--record", w_ + "/record"},
            {"--stop-on-record", "reboot -f"},
            {"--timeout", "240"},
            // Files a command injected through the folder's name would make land in /mnt.
            {"--chdir", "/mnt"},
        };
        std::vector<std::string> args;
        for (const auto& option : options) {
            args.push_back(option.first);
            args.push_back(option.second);
        }
        for (const auto& option : extra) {
            args.push_back(option.first);
            args.push_back(option.second);
        }
        if (std::string(OTA_RUNNER_EMULATOR).size() > 0) {
            args.push_back("--emulator");
            args.push_back(OTA_RUNNER_EMULATOR);
        }
        args.push_back("--");
        args.push_back(OTA_PROGRAM);
        args.insert(args.end(), program_args.begin(), program_args.end());
        return RunSandbox(args, &output_);
    }
    // The package folder /mnt/<folder>, with a sibling folder and files in /mnt itself that must
    // stay, and a text file and the other mode's package in the folder.
    std::string MakePackageFolder(const std::string& folder, const char* other_package) {
        const std::string mnt = w_ + "/mnt", pkg = mnt + "/" + folder;
        EXPECT_EQ(mkdir(mnt.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(pkg.c_str(), 0755), 0) << pkg;
        EXPECT_EQ(mkdir((mnt + "/other").c_str(), 0755), 0);
        Spit(mnt + "/parent.img", "not ours");
        Spit(mnt + "/parent.bin", "not ours");
        Spit(mnt + "/other/other.img", "not ours");
        Spit(pkg + "/readme.txt", "stays");
        Spit(pkg + "/" + other_package, "stays");
        return pkg;
    }
    // /mnt holds what it held: nothing deleted there, nothing made by a command in a name.
    void ExpectMntUntouched(const std::string& folder) {
        const std::string mnt = w_ + "/mnt";
        std::vector<std::string> siblings = {"other", "parent.bin", "parent.img", folder};
        std::sort(siblings.begin(), siblings.end());
        EXPECT_EQ(Names(mnt), siblings);
        EXPECT_TRUE(Exists(mnt + "/other/other.img"));
    }
    // The last frames against the golden ones; the pauses of the end: the second outcome paint
    // two seconds after the first on success, the reboot three seconds after the second.
    void ExpectLastFrames(const std::vector<const char*>& golden, bool success) {
        std::vector<FrameLine> frames = FramesLog(w_ + "/frames");
        if (golden.empty()) {
            EXPECT_TRUE(frames.empty());
            return;
        }
        ASSERT_GE(frames.size(), golden.size()) << output_;
        const size_t first = frames.size() - golden.size();
        for (size_t i = 0; i < golden.size(); ++i) {
            const std::string raw = w_ + "/frames/" + frames[first + i].file;
            const std::string png = std::string(OTA_GOLDEN_DIR) + "/" + golden[i] + ".png";
            if (getenv("OTA_REMAKE_GOLDEN") != nullptr) {
                Fb2PngFrame geometry;
                geometry.width = kScreenW;
                geometry.height = kScreenH;
                std::string error;
                ASSERT_EQ(fb2png_convert(raw, geometry, png, &error), 0) << error;
                continue;
            }
            Rgb got, want;
            ASSERT_TRUE(ReadRaw(raw, &got)) << raw;
            ASSERT_TRUE(ReadPng(png, &want)) << png;
            EXPECT_TRUE(got.w == want.w && got.h == want.h && got.px == want.px)
                << frames[first + i].file << " differs from " << png;
        }
        ASSERT_GE(frames.size(), 2u);
        const double last = frames.back().realtime, before = frames[frames.size() - 2].realtime;
        if (success) {
            EXPECT_GE(last - before, 2.0);
        }
        EXPECT_GE(MtimeOf(w_ + "/record") - last, 3.0);
    }

    std::string w_, output_, flash_before_;
};

class EndToEnd : public Sandboxed, public testing::WithParamInterface<Variant> {};

ota_image::Image SampleImage() {
    ota_image::Image image;
    std::string error;
    EXPECT_TRUE(ota_image::LoadDescription(OTA_E2E_IMAGE_DESC, &image, &error)) << error;
    return image;
}

bool Starts(const std::string& bytes, const std::vector<uint8_t>& data) {
    return bytes.size() >= data.size() && memcmp(bytes.data(), data.data(), data.size()) == 0;
}

// The stand-in camera application that the runner starts: gone after a run that stopped it
// (the program's kill reached it), still running at the end of one that did not.
void ExpectTarvikGone(const std::string& record, const std::string& output) {
    const std::string killed = "was killed by signal 9\n";
    size_t at = output.find("ota-sandbox: the stand-in tarvik (pid ");
    if (record.find("pidof tarvik\n") == std::string::npos) {
        EXPECT_EQ(at, std::string::npos) << output;
        return;
    }
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.compare(output.find(')', at) + 2, killed.size(), killed), 0) << output;
}

// The flash after a successful run of the sample image (w: the run's folder).
void ExpectFlashHolds(const std::string& w, const ota_image::Image& image) {
    EXPECT_TRUE(Starts(Slurp(w + "/flash/mtd_name/boot"), ItemData(image, "KERNEL_FEX000000")));
    EXPECT_TRUE(Starts(Slurp(w + "/flash/mtd_name/rootfs"), ItemData(image, "ROOTFS_FEX000000")));
    EXPECT_TRUE(
        Starts(Slurp(w + "/flash/mtd_name/char_custom"), ItemData(image, "CUSTOM_FEX000000")));
    std::string boot = Slurp(w + "/flash/mtdblock0");
    EXPECT_TRUE(Starts(boot, ItemData(image, "1234567890BNOR_0")));
    EXPECT_TRUE(Starts(boot.substr(0x10000), ItemData(image, "BOOTPKG-NOR00000")));
    EXPECT_EQ(Slurp(w + "/flash/mtd_name/char_overlay"), std::string(kMtd, '\xff'));
}

TEST_P(EndToEnd, Program) {
    const Variant& v = GetParam();
    MakeFlash();
    MakeConfig(v.fonts);
    const std::string pkg = MakePackageFolder(v.folder, "modem.bin");
    ota_image::Image image = SampleImage();
    std::string error;
    std::string image_name = "update.img";
    if (v.package == Package::Good) {
        image_name = PlacePackageFile(
            pkg, "update", ".img", v.companion,
            [&](const std::string& p) { return ota_image::WriteImage(image, p, &error); });
        ASSERT_FALSE(image_name.empty()) << error;
    }
    if (v.package == Package::Broken)
        Spit(pkg + "/update.img", "IMAGEWTY but nothing else");

    std::string arg = std::string("/mnt/") + v.folder + (v.trailing_slash ? "/" : "");
    int code = RunProgram({arg});
    ASSERT_EQ(code, v.exit_code) << output_;

    EXPECT_EQ(Slurp(w_ + "/record"), v.record) << output_;
    ExpectTarvikGone(v.record, output_);
    // Only the package folder's own images go; a companion is no package file and stays.
    std::vector<std::string> left = {"modem.bin", "readme.txt"};
    if (v.exit_code != 0 && v.package != Package::None)
        left.push_back(image_name);
    if (v.companion != Companion::None)
        left.push_back("._" + image_name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names(pkg), left);
    ExpectMntUntouched(v.folder);

    if (v.package == Package::Good && v.exit_code == 0) {
        ExpectFlashHolds(w_, image);
    } else {
        EXPECT_TRUE(FlashBytes() == flash_before_) << "flash untouched";
    }

    ExpectLastFrames(v.golden, v.package == Package::Good);
}

const char kStopped[] = "pidof tarvik\nreboot -f\n";

INSTANTIATE_TEST_SUITE_P(
    App, EndToEnd,
    testing::Values(
        Variant{"Succeeded",
                "extsd",
                true,
                Package::Good,
                true,
                0,
                kStopped,
                {"succeeded-100", "succeeded-finished"}},
        Variant{
            "BrokenImage", "extsd", true, Package::Broken, true, 0, kStopped, {"failed", "failed"}},
        Variant{"NoImage",
                "extsd",
                true,
                Package::None,
                true,
                0,
                "reboot -f\n",
                {"no-image", "no-image"}},
        Variant{"NoTrailingSlash",
                "extsd",
                false,
                Package::Good,
                true,
                0,
                kStopped,
                {"succeeded-100", "succeeded-finished"}},
        Variant{"ShellTextInName",
                "a b'c;$(touch pwned)`touch pwned2`;touch pwned3",
                true,
                Package::Good,
                true,
                0,
                kStopped,
                {"succeeded-100", "succeeded-finished"}},
        Variant{"NoKpfFonts", "extsd", true, Package::Good, false, 1, "", {}},
        Variant{"CompanionListedFirst",
                "extsd",
                true,
                Package::Good,
                true,
                0,
                kStopped,
                {"succeeded-100", "succeeded-finished"},
                Companion::ListedFirst},
        Variant{"CompanionListedLast",
                "extsd",
                true,
                Package::Good,
                true,
                0,
                kStopped,
                {"succeeded-100", "succeeded-finished"},
                Companion::ListedLast}),
    [](const testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

// ---- Input during a run ----

// CPU time in ms of the threads named `name` in the processes below this one (the runner and
// the program it runs in its namespace); -1 when there is none.
double DescendantThreadCpuMs(const std::string& name) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::string stat = Slurp(std::string("/proc/") + e->d_name + "/stat");
            size_t close = stat.rfind(')');
            int ppid = 0;
            if (close != std::string::npos &&
                sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1)
                parent[pid] = ppid;
        }
        closedir(proc);
    }
    double total = -1;
    for (const auto& p : parent) {
        pid_t up = p.second;
        while (up > 1 && up != getpid() && parent.count(up))
            up = parent[up];
        if (up != getpid())
            continue;
        const std::string tasks = "/proc/" + std::to_string(p.first) + "/task";
        for (const std::string& tid : app_test::Listing(tasks)) {
            if (Slurp(tasks + "/" + tid + "/comm") != name + "\n")
                continue;
            // schedstat: nanoseconds on the CPU first.
            const std::string sched = Slurp(tasks + "/" + tid + "/schedstat");
            if (!sched.empty())
                total = std::max(total, 0.0) + strtod(sched.c_str(), nullptr) / 1e6;
        }
    }
    return total;
}

// What the nodes get during the run: strokes through a touchkit FIFO, garbage that the touchkit
// module resyncs on for ever, or no touch data at all from a regular file (which select() reports
// ready at every pass). Key reports come in every case.
enum class Touch { Strokes, Garbage, ReadyForever };

struct InputVariant {
    const char* name;
    Touch touch;
};

void PrintTo(const InputVariant& v, std::ostream* os) {
    *os << v.name;
}

class InputRun : public Sandboxed, public testing::WithParamInterface<InputVariant> {};

// A system-image run with key nodes and a touch node bound over the configured input paths
// (/dev/input/event0 to event2) and the key layout over its fixed path: the outcome is that of the
// plain run, and a broken touch node does not keep the event thread busy.
TEST_P(InputRun, OutcomeUnchanged) {
    const InputVariant& v = GetParam();
    MakeFlash();
    MakeConfig(true);
    // The device's engine by name (it is used whatever the name; the name spares the red line).
    std::string cfg = Slurp(w_ + "/MiniGUI.cfg");
    size_t at = cfg.find("\nial_engine=");
    ASSERT_NE(at, std::string::npos);
    at += strlen("\nial_engine=");
    Spit(w_ + "/MiniGUI.cfg", cfg.replace(at, cfg.find('\n', at) - at, "veltokeytslib"));
    const std::string pkg = MakePackageFolder("extsd", "modem.bin");
    ota_image::Image image = SampleImage();
    std::string error;
    ASSERT_TRUE(ota_image::WriteImage(image, pkg + "/update.img", &error)) << error;

    ota_test::InputNode power(w_ + "/power"), keys(w_ + "/keys");
    std::unique_ptr<ota_test::InputNode> touch_fifo;
    const std::string touch_file = w_ + "/touch";
    if (v.touch == Touch::ReadyForever) {
        Spit(touch_file, "");
    } else {
        touch_fifo = std::make_unique<ota_test::InputNode>(touch_file);
        ASSERT_TRUE(touch_fifo->ok()) << touch_fifo->why();
        // The feeder never blocks: a node nobody reads just fills up.
        fcntl(touch_fifo->fd(), F_SETFL, O_NONBLOCK);
    }
    for (const ota_test::InputNode* n : {&power, &keys}) {
        ASSERT_TRUE(n->ok()) << n->why();
        fcntl(n->fd(), F_SETFL, O_NONBLOCK);
    }
    ota_test::TslibFiles ts;
    ASSERT_TRUE(ota_test::WriteTslibFiles(w_, &ts, &error)) << error;
    Spit(w_ + "/layout.kl", ota_test::KeyLayoutText());

    // Feeds the nodes and watches the event thread's CPU time until the run ends.
    std::atomic<bool> done{false};
    int strokes_read = 0;
    double cpu_ms = -1, seen_ms = 0;
    std::thread feeder([&] {
        const ota_test::LayoutKey* ok = ota_test::LayoutKeyNamed("OK");
        const ota_test::LayoutKey* off = ota_test::LayoutKeyNamed("POWER");
        // Zero bytes: long runs of 0x01 to 0x7F make tslib's touchkit module itself abort
        // ("buffer overflow detected"), which no engine can prevent.
        const std::string garbage(4096, '\0');
        auto first_seen = std::chrono::steady_clock::now();
        bool pending_stroke = false;
        for (int i = 0; !done.load(); ++i) {
            if (i % 10 == 0)
                keys.Write(ota_test::KeyReport(ok->code, 1) + ota_test::KeyReport(ok->code, 0));
            if (i % 10 == 5)
                power.Write(ota_test::KeyReport(off->code, 1) + ota_test::KeyReport(off->code, 0));
            if (v.touch == Touch::Garbage)
                touch_fifo->Write(garbage);
            if (v.touch == Touch::Strokes && i % 40 == 0) {
                int unread = 0;
                ioctl(touch_fifo->fd(), FIONREAD, &unread);
                strokes_read += pending_stroke && unread == 0;
                std::string stroke = ota_test::TouchkitRecord(true, 600, 400);
                for (int x = 610; x <= 700; x += 15)
                    stroke += ota_test::TouchkitRecord(true, x, 400);
                touch_fifo->Write(stroke + ota_test::TouchkitRecord(false, 700, 400));
                pending_stroke = true;
            }
            double now = DescendantThreadCpuMs("GUIEventLoop");
            auto t = std::chrono::steady_clock::now();
            if (now >= 0) {
                if (cpu_ms < 0)
                    first_seen = t;
                cpu_ms = now;
                seen_ms = std::chrono::duration<double, std::milli>(t - first_seen).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int code =
        RunProgram({"/mnt/extsd/"}, {{"--bind", power.path() + ":/dev/input/event0"},
                                     {"--bind", keys.path() + ":/dev/input/event1"},
                                     {"--bind", touch_file + ":/dev/input/event2"},
                                     {"--ro-bind", w_ + "/layout.kl:" + ota_test::kKeyLayoutPath},
                                     {"--env", "TSLIB_CONFFILE=" + ts.conf},
                                     {"--env", "TSLIB_CALIBFILE=" + ts.calib}});
    done.store(true);
    feeder.join();
    ASSERT_EQ(code, 0) << output_;

    // The plain run's outcome: commands, package folder, flash and frames.
    EXPECT_EQ(Slurp(w_ + "/record"), kStopped) << output_;
    EXPECT_EQ(Names(pkg), (std::vector<std::string>{"modem.bin", "readme.txt"}));
    ExpectMntUntouched("extsd");
    ExpectFlashHolds(w_, image);
    ExpectLastFrames({"succeeded-100", "succeeded-finished"}, true);

    // The input really went in: every node opened, keys translated, strokes read.
    EXPECT_NE(output_.find("the all input nodes are ready to input and the ial can work normally"),
              std::string::npos)
        << output_;
    EXPECT_NE(output_.find("ParseEvent Msg.wParam = 130 "), std::string::npos) << output_;
    EXPECT_NE(output_.find("ParseEvent Msg.wParam = 132 "), std::string::npos) << output_;
    if (v.touch == Touch::Strokes) {
        EXPECT_GE(strokes_read, 1);
    }

    // The event thread sleeps between events, whatever the touch node does: at most a twentieth
    // of a core over the run, and 100 ms for the start (a thread that spins on a ready node
    // takes all of one).
    ASSERT_GE(cpu_ms, 0) << "no GUIEventLoop thread seen during the run";
    printf("GUIEventLoop: %.1f ms CPU over %.0f ms\n", cpu_ms, seen_ms);
    EXPECT_LE(cpu_ms, 100 + 0.05 * seen_ms);
}

INSTANTIATE_TEST_SUITE_P(
    App, InputRun,
    testing::Values(InputVariant{"KeysAndStrokes", Touch::Strokes},
                    InputVariant{"GarbageOnTheTouchNode", Touch::Garbage},
                    InputVariant{"TouchNodeReadyWithoutSamples", Touch::ReadyForever}),
    [](const testing::TestParamInfo<InputVariant>& p) { return std::string(p.param.name); });

// ---- Modem mode ----

struct ModemVariant {
    const char* name;
    const char* folder;      // under /mnt
    const char* sml_script;  // what each call of the tool does
    int tool_calls;
    std::vector<const char*> golden;
    bool success;
    Companion companion = Companion::None;
};

void PrintTo(const ModemVariant& v, std::ostream* os) {
    *os << v.name;
}

class ModemRun : public Sandboxed, public testing::WithParamInterface<ModemVariant> {};

// The program in modem mode with the (echoing) fake modem on /dev/ttyUSB0, the reset control as a
// FIFO over its sysfs path and the runner's sml recorder playing the tool.
TEST_P(ModemRun, Program) {
    const ModemVariant& v = GetParam();
    MakeFlash();
    MakeConfig(true);
    const std::string pkg = MakePackageFolder(v.folder, "update.img");
    const std::string firmware =
        PlacePackageFile(pkg, "modem", ".bin", v.companion, [](const std::string& p) {
            Spit(p, "firmware");
            return Exists(p);
        });
    ASSERT_FALSE(firmware.empty());
    ota_test::FakeModem modem(ota_test::ModemScript::Echoing());
    ASSERT_TRUE(modem.ok()) << modem.why();
    ASSERT_EQ(mkdir((w_ + "/misc").c_str(), 0755), 0);
    ota_test::ResetControl reset(w_ + "/misc");
    ASSERT_TRUE(reset.ok()) << reset.why();
    Spit(w_ + "/sml-script", v.sml_script);
    Spit(w_ + "/sml-args", "");

    int code = RunProgram({std::string("/mnt/") + v.folder + "/", "4g"},
                          {{"--bind", modem.SlavePath() + ":/dev/ttyUSB0"},
                           {"--bind", w_ + "/misc:" + ota_test::kMiscDir},
                           {"--sml-args", w_ + "/sml-args"},
                           {"--sml-script", w_ + "/sml-script"},
                           {"--sml-timeline", ota_test::kResetControlPath}});
    reset.Stop();
    ASSERT_EQ(code, 0) << output_;

    const std::string path = std::string("/mnt/") + v.folder + "/" + firmware;
    std::string record;
    for (int i = 0; i < v.tool_calls; ++i)
        record += "sml -f " + path + "\n";
    EXPECT_EQ(Slurp(w_ + "/record"), "pidof tarvik\n" + record + "reboot -f\n") << output_;
    ExpectTarvikGone(Slurp(w_ + "/record"), output_);
    const auto calls = ota_test::ParseSmlCalls(Slurp(w_ + "/sml-args"));
    EXPECT_EQ(calls.size(), static_cast<size_t>(v.tool_calls));
    for (const auto& argv : calls)
        EXPECT_EQ(argv, (std::vector<std::string>{"-f", path}));
    std::vector<std::string> timeline;
    for (int i = 0; i < v.tool_calls; ++i)
        timeline.insert(timeline.end(), {"1", "0", "sml"});
    timeline.insert(timeline.end(), {"1", "0"});
    EXPECT_EQ(reset.Texts(), timeline);
    const std::vector<std::string> lines = modem.Received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), ota_test::kQueryCommand);

    // Only the folder's own *.bin files go (a companion stays); the flash is not touched here.
    std::vector<std::string> left = {"readme.txt", "update.img"};
    if (v.companion != Companion::None)
        left.insert(left.begin(), "._" + firmware);
    EXPECT_EQ(Names(pkg), left);
    ExpectMntUntouched(v.folder);
    EXPECT_TRUE(FlashBytes() == flash_before_) << "flash untouched";
    ExpectLastFrames(v.golden, v.success);
}

INSTANTIATE_TEST_SUITE_P(
    App, ModemRun,
    testing::Values(
        ModemVariant{
            "Flashed", "extsd", "exit 0\n", 1, {"succeeded-100", "succeeded-finished"}, true},
        ModemVariant{"ThreeFailures", "extsd", "exit 1\n", 3, {"failed", "failed"}, false},
        ModemVariant{"ShellTextInName",
                     "m b'c;$(touch pwned)`touch pwned2`;x",
                     "exit 0\n",
                     1,
                     {"succeeded-100", "succeeded-finished"},
                     true},
        ModemVariant{"CompanionListedFirst",
                     "extsd",
                     "exit 0\n",
                     1,
                     {"succeeded-100", "succeeded-finished"},
                     true,
                     Companion::ListedFirst},
        ModemVariant{"CompanionListedLast",
                     "extsd",
                     "exit 0\n",
                     1,
                     {"succeeded-100", "succeeded-finished"},
                     true,
                     Companion::ListedLast}),
    [](const testing::TestParamInfo<ModemVariant>& p) { return std::string(p.param.name); });

}  // namespace
