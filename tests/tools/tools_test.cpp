// The tools a user runs by hand: --help on standard output, bad use refused with the usage,
// and ota-install's table of what landed where (inside ota-sandbox).
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "run_captured.h"

namespace {

using ota_test::RunResult;
using ota_test::Slurp;
using ota_test::Spit;

// A tool of the build (through the emulator in cross builds).
RunResult Tool(const std::string& program, const std::vector<std::string>& args) {
    // RunnerCommand builds the argument vector from the emulator setting, the program and its
    // arguments; RunCaptured runs it and returns the exit code together with standard output and
    // standard error.
    return ota_test::RunCaptured(ota_test::RunnerCommand(OTA_RUNNER_EMULATOR, program, args));
}

// getline drops each '\n', a final newline adds no empty line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Help {
    const char* program;
    const char* usage;  // the first line
};

TEST(Tools, HelpPrintsTheUsageOnStandardOutput) {
    const Help cases[] = {
        {OTA_INSTALL, "usage: ota-install [--flags R,K,S,L,E,O,C] [--report | --check] [--] IMAGE"},
        {OTA_MKIMAGE, "usage: ota-mkimage DESCRIPTION OUTPUT"},
        {OTA_SANDBOX_RUNNER,
         "usage: ota-sandbox [--bind SRC:DST] [--ro-bind SRC:DST] [--env NAME=VALUE]"},
    };
    for (const Help& c : cases) {
        RunResult r = Tool(c.program, {"--help"});
        EXPECT_EQ(r.code, 0) << c.program << ": " << r.err;
        // Only the text up to the first newline is compared; with no newline at all, find gives
        // npos and substr keeps the whole output.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.usage);
        EXPECT_EQ(r.err, "") << c.program;
    }
    // What the seven numbers are and what the two reports print.
    RunResult r = Tool(OTA_INSTALL, {"--help"});
    // Each fragment may appear anywhere in the help, not only as a whole line.
    for (const char* said :
         {"R reserved (never read), K kernel (part \"boot\"), S rootfs,",
          "L bootlogo, E env, O overlay, C custom.", "Default 1,1,1,1,1,0,1",
          "so the program never writes overlay", "--check  ", "--report  ", "\"not selected\"",
          "'-', nothing else (no blanks, no '+'). Given once.", "--                     ends",
          "its row says \"refused\" and why"})
        EXPECT_NE(r.out.find(said), std::string::npos) << said;
}

struct BadUse {
    const char* program;
    std::vector<std::string> args;
    const char* problem;  // the first line, "" when the usage alone is printed
};

TEST(Tools, BadUseIsRefusedWithTheUsage) {
    const BadUse cases[] = {
        {OTA_INSTALL, {}, ""},
        {OTA_INSTALL, {"--frobnicate", "a.img"}, "ota-install: unknown option --frobnicate"},
        {OTA_INSTALL, {"a.img", "b.img"}, "ota-install: more than one image: b.img"},
        {OTA_INSTALL,
         {"--flags", "1,1,1", "a.img"},
         "ota-install: --flags needs seven numbers R,K,S,L,E,O,C (see --help)"},
        {OTA_INSTALL,
         {"--flags", "1,1,1,1,1,1,1x", "a.img"},
         "ota-install: --flags needs seven numbers R,K,S,L,E,O,C (see --help)"},
        {OTA_INSTALL,
         {"a.img", "--flags"},
         "ota-install: --flags needs seven numbers R,K,S,L,E,O,C (see --help)"},
        {OTA_INSTALL,
         {"--report", "--check", "a.img"},
         "ota-install: --report and --check exclude each other"},
        {OTA_MKIMAGE, {}, ""},
        {OTA_MKIMAGE, {"only-one"}, ""},
    };
    // Every bad use must exit with 2, print nothing on standard output, and put exactly the
    // problem and the usage on standard error.
    for (const BadUse& c : cases) {
        RunResult r = Tool(c.program, c.args);
        EXPECT_EQ(r.code, 2) << c.program << " " << c.problem;
        EXPECT_EQ(r.out, "") << c.problem;
        std::string usage = Tool(c.program, {"--help"}).out;
        // This keeps the help up to its first blank line, including one newline: "usage: x\n
        // y\n\nmore" gives "usage: x\n  y\n". With no blank line, npos + 1 wraps to 0 and the
        // usage becomes empty.
        usage = usage.substr(0, usage.find("\n\n") + 1);
        // An empty problem means the usage alone is expected; otherwise the problem line and a
        // newline come first.
        EXPECT_EQ(r.err, std::string(c.problem) + (*c.problem ? "\n" : "") + usage);
    }
}

// Six parts, each mapped to an item, plus two items with no part line; the checks below find these
// two on /dev/mtdblock0, as boot0 and u-boot.
const char kDescription[] = R"(map
part boot     KERNEL_FEX000000
part rootfs   ROOTFS_FEX000000
part bootlogo BOOTLOGO_FEX0000
part env      ENV_FEX000000000
part overlay  OVERLAY_FEX00000
part custom   CUSTOM_FEX000000
item KERNEL_FEX000000 main=RFSFAT16 size=30000 content=random:1
item ROOTFS_FEX000000 main=RFSFAT16 size=70000 content=random:2
item BOOTLOGO_FEX0000 main=RFSFAT16 size=5000  content=random:3
item ENV_FEX000000000 main=RFSFAT16 size=4096  content=random:4
item OVERLAY_FEX00000 main=RFSFAT16 size=10000 content=random:5
item CUSTOM_FEX000000 main=RFSFAT16 size=20000 content=random:6
item 1234567890BNOR_0 size=3000 content=random:7
item BOOTPKG-NOR00000 size=40000 content=random:8
)";

// kPart is the size of the boot, rootfs, bootlogo and env files, and kMtd matches size=65536 in
// fakedev.conf. kBootDevice is 0x10000 + 65536 = 131072 bytes, which leaves room for the
// 40000-byte BOOTPKG item at 0x010000.
const size_t kPart = 131072, kMtd = 65536, kBootDevice = 0x10000 + 65536;

// The flash files, below the test's folder.
const char* const kNodes[] = {"mtd_name/boot", "mtd_name/rootfs",       "mtd_name/bootlogo",
                              "mtd_name/env",  "mtd_name/char_overlay", "mtd_name/char_custom",
                              "mtdblock0"};

// The description with options added to the line of one item.
std::string WithItemOptions(const std::string& description, const std::string& sub_type,
                            const std::string& options) {
    // Inserts " options" just before the newline that ends the item's line; every item line in
    // kDescription ends with one. An unknown sub_type leaves the text unchanged.
    std::string text = description;
    size_t at = text.find("item " + sub_type + " ");
    if (at != std::string::npos)
        text.insert(text.find('\n', at), " " + options);
    return text;
}

// An address-space limit of 3 GiB for ota-install, as on a 32-bit device. Not under ASan, whose
// shadow memory needs far more, nor in the emulator, whose 32-bit guest has at most 4 GiB anyway.
#if defined(__SANITIZE_ADDRESS__)
const bool kAddressLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kAddressLimit = false;
#else
const bool kAddressLimit = true;
#endif
#else
const bool kAddressLimit = true;
#endif

// ota-install inside the sandbox on flash files in a temporary folder.
class CheckTable : public testing::Test {
  protected:
    // w_ is set before anything can fail, because TearDown still runs after a failed ASSERT or a
    // skip and must remove the folder.
    void SetUp() override {
        char tmpl[] = "/tmp/ota-tools-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        w_ = tmpl;
        // Running "true" through the runner shows whether a sandbox can be built here; exit code
        // 77 is treated as "cannot", and the test is skipped.
        RunResult probe = Tool(OTA_SANDBOX_RUNNER, {"--", "true"});
        if (probe.code == 77)
            GTEST_SKIP() << "needs the sandbox (root or user namespaces): " << probe.err;
        ASSERT_EQ(probe.code, 0) << probe.err;
        RunResult made = MakeImage(kDescription);
        ASSERT_EQ(made.code, 0) << made.err;
        ASSERT_EQ(mkdir((w_ + "/mtd_name").c_str(), 0755), 0);
        Blank();
        // The two char devices are described with size=65536, the same size as the char_overlay
        // and char_custom files written by Blank.
        Spit(w_ + "/fakedev.conf",
             "mtd /dev/mtd_name/char_overlay size=65536 erasesize=4096 type=3 flags=0xc00\n"
             "mtd /dev/mtd_name/char_custom size=65536 erasesize=4096 type=3 flags=0xc00\n");
    }
    void TearDown() override {
        // The single quotes hold, since a mkdtemp path from this template contains none. When
        // mkdtemp failed, w_ is empty and nothing is run.
        std::string cmd = "rm -rf -- '" + w_ + "'";
        if (!w_.empty() && system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot clean " << w_;
    }
    // The flash as no install has written it (char_custom not even erased).
    void Blank() {
        // The parts and overlay start out as all 0xFF, but char_custom starts as zeros, so an
        // install has to write its erased tail itself.
        for (const char* p : {"boot", "rootfs", "bootlogo", "env"})
            Spit(w_ + "/mtd_name/" + p, std::string(kPart, '\xff'));
        Spit(w_ + "/mtd_name/char_overlay", std::string(kMtd, '\xff'));
        Spit(w_ + "/mtd_name/char_custom", std::string(kMtd, '\0'));
        Spit(w_ + "/mtdblock0", std::string(kBootDevice, '\xff'));
    }
    // A snapshot of every flash file, keyed by its kNodes path, so two runs can be compared node
    // by node.
    std::map<std::string, std::string> Flash() {
        std::map<std::string, std::string> flash;
        for (const char* node : kNodes)
            flash[node] = Slurp(w_ + "/" + node);
        return flash;
    }
    // image.img from this description.
    RunResult MakeImage(const std::string& description) {
        // Each call overwrites image.desc and image.img, which is how each case of
        // AnItemNoInstallTakesGetsARowOfItsOwn gets its own image.
        Spit(w_ + "/image.desc", description);
        return Tool(OTA_MKIMAGE, {w_ + "/image.desc", w_ + "/image.img"});
    }
    // ota-install with exactly these arguments, started in the test's folder; limited: under
    // the address-space limit where it applies.
    RunResult Run(const std::vector<std::string>& args, bool limited = false) {
        // The binds put the flash files at the /dev paths that ota-install opens. --chdir lets
        // relative names such as image.img and -x.img resolve in w_.
        std::vector<std::string> all = {"--bind",           w_ + "/mtd_name:/dev/mtd_name",
                                        "--bind",           w_ + "/mtdblock0:/dev/mtdblock0",
                                        "--preload",        OTA_FAKEDEV_PRELOAD,
                                        "--fakedev-config", w_ + "/fakedev.conf",
                                        "--chdir",          w_};
        if (std::string(OTA_RUNNER_EMULATOR).size() > 0)
            all.insert(all.end(), {"--emulator", OTA_RUNNER_EMULATOR});
        // The "--" ends the runner's own options, so ota-install's arguments, even ones that start
        // with '-', reach it untouched.
        all.insert(all.end(), {"--", OTA_INSTALL});
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> command =
            ota_test::RunnerCommand(OTA_RUNNER_EMULATOR, OTA_SANDBOX_RUNNER, all);
        // ulimit -v counts KiB, so 3145728 is 3 GiB. "limited" becomes $0 of the script, and "$@"
        // is the runner command. exec keeps the exit code the runner's own.
        if (limited && kAddressLimit && std::string(OTA_RUNNER_EMULATOR).empty())
            command.insert(command.begin(),
                           {"/bin/sh", "-c", "ulimit -v 3145728 && exec \"$@\"", "limited"});
        return ota_test::RunCaptured(command);
    }
    RunResult Install(const std::vector<std::string>& args) {
        std::vector<std::string> all = args;
        // The image is given last and as an absolute path.
        all.push_back(w_ + "/image.img");
        return Run(all);
    }
    // The table: the header and the rows behind it, up to the end of the output.
    std::vector<std::string> Table(const std::string& out) {
        // Lines before the header are the installer's own messages and are dropped. Without a
        // header the table is empty, so the size checks fail.
        std::vector<std::string> lines = Lines(out);
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, 6, "device") == 0)
                return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
        return {};
    }
    std::string w_;
};

// The row of a device (the first one for /dev/mtdblock0: boot0).
std::string Row(const std::vector<std::string>& table, const std::string& device) {
    for (const std::string& row : table)
        if (row.compare(0, device.size() + 1, device + " ") == 0)
            return row;
    return "";
}

// The row of an item.
std::string ItemRow(const std::vector<std::string>& table, const std::string& sub_type) {
    for (const std::string& row : table)
        if (row.size() > 29 && row.compare(29, sub_type.size() + 1, sub_type + " ") == 0)
            return row;
    return "";
}

TEST_F(CheckTable, RowsFollowTheHeaderAndSayWhatLandedWhere) {
    // A plain install with the default flags writes the flash first, so --check then has something
    // to compare.
    RunResult r = Install({});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = Install({"--check"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> table = Table(r.out);
    // The header, one row per part of the map and two on the boot device; the installer's
    // own lines come before the header, none among the rows.
    ASSERT_EQ(table.size(), 9u) << r.out;
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_EQ(table[i].compare(0, 5, "/dev/"), 0) << table[i];
    EXPECT_NE(r.out.find("try to read item dl map\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("try to read item dl map\n"), r.out.find("device "));
    EXPECT_EQ(table[0].substr(0, 33), "device                       item");
    const char* const matching[] = {"/dev/mtd_name/boot",        "/dev/mtd_name/rootfs",
                                    "/dev/mtd_name/bootlogo",    "/dev/mtd_name/env",
                                    "/dev/mtd_name/char_custom", "/dev/mtdblock0"};
    for (const char* device : matching)
        EXPECT_NE(Row(table, device).find("match: yes"), std::string::npos) << r.out;
    // 65536 - 20000 = 45536: the part of char_custom beyond the 20000-byte item must read back as
    // 0xFF.
    EXPECT_NE(Row(table, "/dev/mtd_name/char_custom").find("erased tail 0xFF: yes (45536 bytes)"),
              std::string::npos)
        << r.out;
    // The default flags leave O at 0, so the overlay row is expected word for word.
    EXPECT_EQ(Row(table, "/dev/mtd_name/char_overlay"),
              "/dev/mtd_name/char_overlay   OVERLAY_FEX00000 not selected");
    EXPECT_EQ(table[8].find("/dev/mtdblock0               BOOTPKG-NOR00000      40000 bytes at "
                            "0x010000  match: yes"),
              0u)
        << table[8];

    // The overlay selected: its row compares, and the flash does not hold the item.
    r = Install({"--check", "--flags", "1,1,1,1,1,1,1"});
    // Exit code 1 means a selected row does not match. The first install left the overlay
    // unwritten.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(Row(Table(r.out), "/dev/mtd_name/char_overlay").find("match: no"), std::string::npos)
        << r.out;

    // A changed byte in rootfs.
    std::string rootfs = Slurp(w_ + "/mtd_name/rootfs");
    // This flips the lowest bit of a byte inside the 70000 bytes of the rootfs item.
    rootfs[100] = static_cast<char>(rootfs[100] ^ 1);
    Spit(w_ + "/mtd_name/rootfs", rootfs);
    r = Install({"--check"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(Row(Table(r.out), "/dev/mtd_name/rootfs").find("match: no"), std::string::npos)
        << r.out;
}

TEST_F(CheckTable, ReportFollowsTheInstall) {
    RunResult r = Install({"--report"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // --report installs and then prints the table; the installer's result line has to come before
    // the header.
    EXPECT_NE(r.out.find("\nota_update_firmware: 0\n"), std::string::npos) << r.out;
    std::vector<std::string> table = Table(r.out);
    ASSERT_EQ(table.size(), 9u) << r.out;
    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_EQ(table[i].compare(0, 5, "/dev/"), 0) << table[i];
    EXPECT_LT(r.out.find("\nota_update_firmware: 0\n"), r.out.find("device "));
}

struct AbsurdItem {
    const char* sub_type;
    const char* options;  // on its description line
    const char* row;      // its row of the table, exactly
};

// Item records whose size or place no installer takes: a row saying why, exit 1 (--check: the
// row does not match; --report: the install failed), whatever size the record claims, and
// within 3 GiB of address space.
TEST_F(CheckTable, AnItemNoInstallTakesGetsARowOfItsOwn) {
    // Sizes are reported in full even beyond 32 bits: 0x100001000 shows as 4294971392, and
    // 0x100007530 as 4294967296 + 30000 = 4294997296. 0x2000001 = 33554433 is one byte over the
    // 33554432 limit, and 0x200001 = 2097153 is one byte over 2097152.
    const AbsurdItem cases[] = {
        {"KERNEL_FEX000000", "original_size=0xFFFFF000",
         "/dev/mtd_name/boot           KERNEL_FEX000000 size 4294963200 refused: a part item "
         "holds 1 to 33554432 bytes"},
        {"KERNEL_FEX000000", "original_size=0x100001000",
         "/dev/mtd_name/boot           KERNEL_FEX000000 size 4294971392 refused: a part item "
         "holds 1 to 33554432 bytes"},
        {"KERNEL_FEX000000", "original_size=0x2000001",
         "/dev/mtd_name/boot           KERNEL_FEX000000 size 33554433 refused: a part item holds "
         "1 to 33554432 bytes"},
        {"ROOTFS_FEX000000", "original_size=0",
         "/dev/mtd_name/rootfs         ROOTFS_FEX000000 size 0 refused: a part item holds 1 to "
         "33554432 bytes"},
        {"KERNEL_FEX000000", "offset=16M stored=0",
         "/dev/mtd_name/boot           KERNEL_FEX000000 size 30000 refused: its data at "
         "0x1000000 lies beyond the image file's end"},
        {"CUSTOM_FEX000000", "original_size=0xFFFFFC00",
         "/dev/mtd_name/char_custom    CUSTOM_FEX000000 size 4294966272 refused: a part item "
         "holds 1 to 33554432 bytes"},
        {"ENV_FEX000000000", "offset=0x80000000 stored=0",
         "/dev/mtd_name/env            ENV_FEX000000000 size 4096 refused: its data at "
         "0x80000000 lies beyond what the reader reaches (2 GiB)"},
        {"1234567890BNOR_0", "original_size=0x100007530",
         "/dev/mtdblock0               1234567890BNOR_0 size 4294997296 refused: boot0 holds 1 to "
         "65536 bytes"},
        {"1234567890BNOR_0", "original_size=70000",
         "/dev/mtdblock0               1234567890BNOR_0 size 70000 refused: boot0 holds 1 to "
         "65536 bytes"},
        {"1234567890BNOR_0", "original_size=0",
         "/dev/mtdblock0               1234567890BNOR_0 size 0 refused: boot0 holds 1 to 65536 "
         "bytes"},
        {"BOOTPKG-NOR00000", "original_size=0x100001000",
         "/dev/mtdblock0               BOOTPKG-NOR00000 size 4294971392 refused: u-boot holds 1 "
         "to 2097152 bytes"},
        {"BOOTPKG-NOR00000", "original_size=0xFFFFFFFF",
         "/dev/mtdblock0               BOOTPKG-NOR00000 size 4294967295 refused: u-boot holds 1 "
         "to 2097152 bytes"},
        {"BOOTPKG-NOR00000", "original_size=0x200001",
         "/dev/mtdblock0               BOOTPKG-NOR00000 size 2097153 refused: u-boot holds 1 to "
         "2097152 bytes"},
        {"BOOTPKG-NOR00000", "offset=16M stored=0",
         "/dev/mtdblock0               BOOTPKG-NOR00000 size 40000 refused: its data at "
         "0x1000000 lies beyond the image file's end"},
    };
    for (const AbsurdItem& c : cases) {
        SCOPED_TRACE(std::string(c.sub_type) + " " + c.options);
        RunResult made = MakeImage(WithItemOptions(kDescription, c.sub_type, c.options));
        ASSERT_EQ(made.code, 0) << made.err;
        for (const char* mode : {"--check", "--report"}) {
            // Blank before each mode, so the writes of --report cannot change what the next run
            // starts from.
            Blank();
            // All seven flags are on, so every item is selected. The true applies the 3 GiB
            // address-space limit where kAddressLimit allows it.
            RunResult r = Run({mode, "--flags", "1,1,1,1,1,1,1", "image.img"}, true);
            EXPECT_EQ(r.code, 1) << mode << "\n" << r.out << r.err;
            std::vector<std::string> table = Table(r.out);
            // A refused item still gets its row, so the table keeps all nine lines.
            EXPECT_EQ(table.size(), 9u) << mode << "\n" << r.out;
            EXPECT_EQ(ItemRow(table, c.sub_type), c.row) << mode << "\n" << r.out;
        }
    }
}

struct CommandLine {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> written;  // the nodes that change
    const char* problem;               // for bad use: the first line, "" for the usage alone
};

// --flags takes seven ints (a '-' allowed, nothing else around the digits) once, and "--" ends
// the options; a refused command line writes nothing.
TEST_F(CheckTable, CommandLinesAreTakenOrRefusedWhole) {
    const char kNeedsSeven[] =
        "ota-install: --flags needs seven numbers R,K,S,L,E,O,C (see --help)";
    // Every accepted case lists mtdblock0. The other nodes written are those whose flag is exactly
    // 1 ("01" counts): -1, -5 and 2147483647 write nothing. Values outside the int range, signs,
    // blanks, hex and wrong counts are all refused.
    const CommandLine cases[] = {
        {{"--flags", "0,1,0,0,0,0,0", "image.img"}, 0, {"mtd_name/boot", "mtdblock0"}, nullptr},
        {{"--flags", "-5,-1,1,0,0,0,0", "image.img"}, 0, {"mtd_name/rootfs", "mtdblock0"}, nullptr},
        {{"--flags", "-2147483648,2147483647,0,0,1,0,0", "image.img"},
         0,
         {"mtd_name/env", "mtdblock0"},
         nullptr},
        {{"--flags", "0,0,0,0,0,0,01", "image.img"},
         0,
         {"mtd_name/char_custom", "mtdblock0"},
         nullptr},
        {{"--flags", "0,0,0,1,0,0,0", "--", "-x.img"},
         0,
         {"mtd_name/bootlogo", "mtdblock0"},
         nullptr},
        {{"--", "-x.img"},
         0,
         {"mtd_name/boot", "mtd_name/rootfs", "mtd_name/bootlogo", "mtd_name/env",
          "mtd_name/char_custom", "mtdblock0"},
         nullptr},
        {{"--flags", "0,4294967297,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,2147483648,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,-2147483649,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,9223372036854775808,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", " 0, +1,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,+1,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0, 1,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1 ,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1,0,0,0,0,0 ", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,0x1,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,-,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,--1,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,,1,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1,0,0,0,0,", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1,0,0,0,0,0,", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1,0,0,0,0,0,0", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "", "image.img"}, 2, {}, kNeedsSeven},
        {{"--flags", "0,1,0,0,0,0,0", "--flags", "0,1,0,0,0,0,0", "image.img"},
         2,
         {},
         "ota-install: --flags given twice"},
        {{"--", "-x.img", "image.img"}, 2, {}, "ota-install: more than one image: image.img"},
        {{"-x.img"}, 2, {}, "ota-install: unknown option -x.img"},
        {{"--"}, 2, {}, ""},
    };
    // A copy of the image under a name that looks like an option, for the cases that pass it after
    // "--".
    Spit(w_ + "/-x.img", Slurp(w_ + "/image.img"));
    std::string usage = Tool(OTA_INSTALL, {"--help"}).out;
    // The same usage paragraph as in BadUseIsRefusedWithTheUsage: the help up to its first blank
    // line.
    usage = usage.substr(0, usage.find("\n\n") + 1);
    for (const CommandLine& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " '" + a + "'";
        SCOPED_TRACE(line);
        // Each case starts from the blank flash, so "before" is always the same known state.
        Blank();
        std::map<std::string, std::string> before = Flash();
        RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        std::map<std::string, std::string> after = Flash();
        for (const char* node : kNodes) {
            bool written = false;
            for (const std::string& w : c.written)
                written = written || w == node;
            // A node must change exactly when the case lists it; a refused command line lists
            // none.
            EXPECT_EQ(after[node] != before[node], written) << node;
        }
        // problem is null only for accepted command lines, whose output is not checked here.
        if (c.problem != nullptr) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string(c.problem) + (*c.problem ? "\n" : "") + usage);
        }
    }
}

}  // namespace
