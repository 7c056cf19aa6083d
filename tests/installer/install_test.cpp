// Install sequence inside the sandbox: a folder bound over /dev/mtd_name with plain partition
// files and fake MTD devices, a file as /dev/mtdblock0 and one over /proc/cmdline.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "installer/install.h"
#include "tests/installer/test_util.h"
#include "tests/support/fakedev.h"
#include "tests/support/sandbox.h"

using installer_test::MakeItem;
using installer_test::Part;
using ota_image::Image;
using ota_image::Pattern;
using ota_test::Capture;

namespace {

// Going by the cases below, the second to fifth flags select the kernel, rootfs, boot logo and env
// passes, the sixth the overlay pass and the seventh the custom pass. A pass runs only on a flag
// of 1; 0, 2 and -1 all skip it. The boot stages are written even when only the overlay flag is
// set.
const UpdateFlags kSystemFlags = {1, 1, 1, 1, 1, 0, 1};
// Size of each fake MTD node, 1 MiB, which is also the length of its erase.
const uint32_t kMtdSize = 1048576;
// Size of each plain partition file, 64 KiB.
const size_t kPlainSize = 65536;
// The boot device holds boot0 at 0 and u-boot at 0x10000, leaving room for a u-boot of up to 2
// MiB.
const size_t kBootDeviceSize = 0x10000 + 2097152;
// Nodes backed by plain files, which are written without an erase.
const char* const kPlain[] = {"boot", "rootfs", "bootlogo", "env"};
// Nodes registered as fake MTD devices, which the installer erases before it writes them.
const char* const kMtd[] = {"char_overlay", "char_custom"};

// Replaces the file's whole contents with bytes; an empty vector leaves an empty file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Item data of a sub type: a pattern seeded by the name, so every item differs.
std::vector<uint8_t> DataOf(const std::string& sub_type, size_t size) {
    // The seed is a base-31 hash of the name's bytes, so items such as boot0 and uboot get
    // different data even at equal sizes.
    uint32_t seed = 0;
    for (char ch : sub_type) {
        seed = seed * 31 + static_cast<unsigned char>(ch);
    }
    return Pattern(size, seed);
}

// Path of a partition node as the installer opens it, inside the folder bound over /dev/mtd_name.
std::string Dev(const std::string& name) {
    return "/dev/mtd_name/" + name;
}

// An item's sub type and data size, as MakeImage takes them.
struct Sized {
    std::string sub_type;
    size_t size;
};

// Fixture for a whole install inside the sandbox, with every device backed by files under a
// per-test folder.
class Install : public testing::Test {
  protected:
    // Each test gets its own folder under the scratch dir, numbered by a counter that lives across
    // tests, so binds never reuse a folder. Plain nodes and the boot device start as 0xFF, like
    // erased flash, and the cmdline file starts empty.
    void SetUp() override {
        OTA_REQUIRE_SANDBOX();
        fakedev_reset();
        static int serial = 0;
        root_ = ota_test::ScratchDir() + "/install-" + std::to_string(++serial);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/mtd_name").c_str(), 0755), 0);
        for (const char* name : kPlain) {
            WriteFile(root_ + "/mtd_name/" + name, std::vector<uint8_t>(kPlainSize, 0xff));
        }
        WriteFile(root_ + "/mtdblock0", std::vector<uint8_t>(kBootDeviceSize, 0xff));
        WriteFile(root_ + "/cmdline", {});
        // bound_ is set only after all three binds succeed, and TearDown undoes them in reverse
        // order.
        ASSERT_TRUE(ota_test::BindOver(root_ + "/mtd_name", "/dev/mtd_name"));
        ASSERT_TRUE(ota_test::BindOver(root_ + "/mtdblock0", "/dev/mtdblock0"));
        ASSERT_TRUE(ota_test::BindOver(root_ + "/cmdline", "/proc/cmdline"));
        bound_ = true;
        // The plain nodes and the boot device are registered as plain files and the MTD nodes
        // through AddMtd. The log is cleared last, so the calls made during setup do not count.
        for (const char* name : kPlain) {
            ASSERT_EQ(fakedev_add_file(Dev(name).c_str()), 0);
        }
        for (const char* name : kMtd) {
            AddMtd(name, kMtdSize);
        }
        ASSERT_EQ(fakedev_add_file("/dev/mtdblock0"), 0);
        fakedev_log_clear();
    }
    // ResetInstaller and fakedev_reset run before the unbinds. The unbinds run only when SetUp got
    // through all three binds.
    void TearDown() override {
        installer_test::ResetInstaller();
        fakedev_reset();
        if (bound_) {
            ota_test::Unbind("/proc/cmdline");
            ota_test::Unbind("/dev/mtdblock0");
            ota_test::Unbind("/dev/mtd_name");
        }
    }
    // Registers a fake MTD node of the given size, with a 64 KiB erase block and a write size of
    // 1.
    void AddMtd(const std::string& name, uint32_t size) {
        mtd_info_user info = {};
        info.type = 3;
        info.flags = 0xc00;
        info.size = size;
        info.erasesize = 65536;
        info.writesize = 1;
        ASSERT_EQ(fakedev_add_mtd(Dev(name).c_str(), &info, nullptr, 0), 0);
    }
    // Overwrites the file bound over /proc/cmdline, so the installer's next read of it sees text.
    void SetCmdline(const std::string& text) {
        WriteFile(root_ + "/cmdline", std::vector<uint8_t>(text.begin(), text.end()));
    }
    // An image with the map's parts, their items and the boot stages (size -1: left out).
    std::string MakeImage(const std::vector<ota_image::MapPart>& parts,
                          const std::vector<Sized>& items, long boot0 = 1000, long uboot = 4096) {
        Image image;
        image.items.push_back(installer_test::MapItem(parts));
        for (const Sized& s : items) {
            // The parts' items carry main type RFSFAT16. The boot stages keep the default main
            // type, which the not-found lines show as 12345678.
            image.items.push_back(MakeItem(s.sub_type, DataOf(s.sub_type, s.size), "RFSFAT16"));
        }
        if (boot0 >= 0) {
            image.items.push_back(MakeItem("1234567890BNOR_0", DataOf("boot0", size_t(boot0))));
        }
        if (uboot >= 0) {
            image.items.push_back(MakeItem("BOOTPKG-NOR00000", DataOf("uboot", size_t(uboot))));
        }
        // The firmware file lies in the test's folder, outside the one bound as /dev/mtd_name.
        std::string path = root_ + "/firmware.img";
        std::string error;
        EXPECT_TRUE(ota_image::WriteImage(image, path, &error)) << error;
        return path;
    }
    // The log without the information requests: the writes and erases in order.
    static std::vector<std::string> Changes() {
        std::vector<std::string> lines;
        for (const fakedev_call& call : fakedev_log()) {
            if (call.request != MEMGETINFO) {
                lines.push_back(fakedev_format(call));
            }
        }
        return lines;
    }
    // A node's current bytes, read back from its file.
    std::vector<uint8_t> Device(const std::string& path) { return installer_test::ReadFile(path); }

    std::string root_;
    bool bound_ = false;
};

// The log line of a write that wrote everything it was asked to: the offset in hex and the same
// length on both sides of the arrow.
std::string Write(const std::string& path, uint64_t offset, size_t length) {
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(offset));
    return "write " + path + " offset=" + hex + " length=" + std::to_string(length) + " -> " +
           std::to_string(length);
}

// The log line of a successful erase of a whole 1 MiB MTD node, starting at 0.
std::string Erase(const std::string& name) {
    return "MEMERASE /dev/mtd_name/" + name + " start=0x0 length=0x100000 -> 0";
}

// The default boot stages: boot0 of 1000 bytes at 0 and u-boot of 4096 bytes at 0x10000.
const std::string kBoot0Write = Write("/dev/mtdblock0", 0, 1000);
const std::string kUbootWrite = Write("/dev/mtdblock0", 0x10000, 4096);

// The whole standard output of a one-part install. Several prints end without a newline, so the
// next message continues on the same line.
TEST_F(Install, WholeTranscript) {
    // The boot part's data is 3000 bytes, printed as partdata lo 0xbb8.
    std::string path = MakeImage({Part("boot", "KERNEL_FEX000000")}, {{"KERNEL_FEX000000", 3000}});
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), kSystemFlags); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(
        output.out,
        "firmware name " + path +
            "\n"
            "open firmware successtry to read item dl map\n"
            "ota_get_partition_info success*************DOWNLOAD MAP DUMP************\n"
            "total download part 1d\n"
            "\n"
            "download part[0d] name          :boot\n"
            "download part[0d] download file :KERNEL_FEX000000\n"
            "download part[0d] verify file   :\n"
            "download part[0d] lenlo         :0x0\n"
            "download part[0d] addrlo        :0x0\n"
            "download part[0d] encrypt       :0x0\n"
            "download part[0d] verify        :0x0\n"
            "\n"
            "__dump_dlmap successupdate_kernel_flag\n"
            "partdata hi 0x0\n"
            "partdata lo 0xbb8\n"
            "write partition to flash,waiting......\n"
            "ota write normal partition to flash, line=270, partdata_by_byte=3000 \n"
            "erase_flag = 0\n"
            "ready to write\n"
            "write done\n"
            "ota write normal partition to flash, line=283,ret_len=3000,;partdata_by_byte=3000 \n"
            "successed in writting a file to flash partition, file name is: boot\n"
            "update_rootfs_flag\n"
            "update_boot_logo_flag\n"
            "update_env_flag\n"
            "update_custom_flag\n"
            "ota_update_normal_part successota get nor boot0 item_original_size: 1000 \n"
            "ota_update_boot0 ok\n"
            "ota get nor uboot item_original_size: 4096 \n"
            "line=482,ret_len=4096,;item_original_size=4096dota_update_uboot ok\n"
            "OTA_UPDATE_BOOT success");
}

// Four parts, each with its own data. The overlay part is in the map, but its flag is 0, so it is
// neither erased nor written.
TEST_F(Install, FlashHoldsTheItems) {
    std::string path =
        MakeImage({Part("boot", "KERNEL_FEX000000"), Part("rootfs", "ROOTFS_FEX000000"),
                   Part("overlay", "OVERLAY_FEX00000"), Part("custom", "CUSTOM_FEX000000")},
                  {{"KERNEL_FEX000000", 3000},
                   {"ROOTFS_FEX000000", 5000},
                   {"OVERLAY_FEX00000", 6000},
                   {"CUSTOM_FEX000000", 7000}});
    // The custom partition holds old data: only an erase brings back 0xFF.
    {
        // Fills char_custom with zeros and clears the log. The check below can then show that the
        // erase restored 0xFF behind the 7000 written bytes.
        std::vector<uint8_t> old(kMtdSize, 0x00);
        int fd = open(Dev("char_custom").c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), ssize_t(kMtdSize));
        close(fd);
        fakedev_log_clear();
    }
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), kSystemFlags); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out.find("update_overlay_flag"), std::string::npos);
    // The erase reports on standard error; it is the only line printed there.
    EXPECT_EQ(output.err, "Erased 1048576 bytes from address 0x00000000 in flash\n");
    // The order of the passes: boot, rootfs, then custom's erase and write, then boot0 and u-boot
    // on the boot device.
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{Write(Dev("boot"), 0, 3000), Write(Dev("rootfs"), 0, 5000),
                                        Erase("char_custom"), Write(Dev("char_custom"), 0, 7000),
                                        kBoot0Write, kUbootWrite}));

    // One node's expected contents: data at offset, and rest filling the remainder up to size.
    struct Expect {
        std::string device;
        std::vector<uint8_t> data;
        size_t offset;
        uint8_t rest;  // bytes the install did not write
        size_t size;
    };
    const Expect expects[] = {
        {Dev("boot"), DataOf("KERNEL_FEX000000", 3000), 0, 0xff, kPlainSize},
        {Dev("rootfs"), DataOf("ROOTFS_FEX000000", 5000), 0, 0xff, kPlainSize},
        {Dev("char_custom"), DataOf("CUSTOM_FEX000000", 7000), 0, 0xff, kMtdSize},
        {Dev("char_overlay"), {}, 0, 0xff, kMtdSize},
        {Dev("bootlogo"), {}, 0, 0xff, kPlainSize},
    };
    for (const Expect& e : expects) {
        std::vector<uint8_t> want(e.size, e.rest);
        std::copy(e.data.begin(), e.data.end(), want.begin() + e.offset);
        EXPECT_TRUE(Device(e.device) == want) << e.device;
    }
    // The boot device: boot0 at 0, u-boot at 0x10000, and 0xFF everywhere else.
    std::vector<uint8_t> boot_device(kBootDeviceSize, 0xff);
    std::vector<uint8_t> boot0 = DataOf("boot0", 1000), uboot = DataOf("uboot", 4096);
    std::copy(boot0.begin(), boot0.end(), boot_device.begin());
    std::copy(uboot.begin(), uboot.end(), boot_device.begin() + 0x10000);
    EXPECT_TRUE(Device("/dev/mtdblock0") == boot_device);
}

// One sequence case. parts and items build the image together with the boot0 and uboot sizes.
// flags select the passes. changes are the logged writes and erases in order. lines are fragments
// that must appear in this order. fault sets up a device failure after the image is written.
struct SequenceCase {
    const char* name;
    std::vector<ota_image::MapPart> parts;
    std::vector<Sized> items;
    long boot0, uboot;
    UpdateFlags flags;
    int result;
    std::vector<std::string> changes;  // writes and erases, in order
    std::vector<std::string> lines;    // lines expected in this order in the output
    std::function<void()> fault = {};  // a device failure set up before the run
};

// Parts of four passes: a failure on one leaves the others written, the boot stages not.
const std::vector<ota_image::MapPart> kFourParts = {Part("boot", "K"), Part("rootfs", "R"),
                                                    Part("env", "E"), Part("custom", "C")};
// Items K, R, E and C of 3000, 5000, 600 and 700 bytes, matched to the four parts by sub type.
const std::vector<Sized> kFourItems = {{"K", 3000}, {"R", 5000}, {"E", 600}, {"C", 700}};
// The closing line whenever any part failed.
const std::string kPartsFailed = "error : download part error\n";
// The anchor after which a run's output is compared.
const std::string kDumped = "__dump_dlmap success";

// The cases are built on the first call and kept. They show four rules. Each pass walks the whole
// map, so two boot parts are both written before rootfs. Names must match exactly, so kernel,
// bootlogo0, boot0 and BOOT reach no pass. An empty map still returns 0 and writes the boot
// stages. A write or erase failure in one part leaves the later parts written, but stops before
// boot0 and returns -1.
const std::vector<SequenceCase>& SequenceCases() {
    static const std::vector<SequenceCase> cases = {
        {"flag_2_and_minus_1_skip",
         {Part("boot", "K"), Part("rootfs", "R")},
         {{"K", 100}, {"R", 200}},
         1000,
         4096,
         {1, 2, -1, 1, 1, 1, 1},
         0,
         {kBoot0Write, kUbootWrite},
         {"__dump_dlmap successupdate_boot_logo_flag\n"}},
        {"boot_twice_in_map_order",
         {Part("boot", "K1"), Part("rootfs", "R"), Part("boot", "K2")},
         {{"K1", 300}, {"R", 200}, {"K2", 100}},
         1000,
         4096,
         kSystemFlags,
         0,
         {Write(Dev("boot"), 0, 300), Write(Dev("boot"), 0, 100), Write(Dev("rootfs"), 0, 200),
          kBoot0Write, kUbootWrite},
         {"update_kernel_flag\n", "file name is: boot\n", "file name is: boot\n",
          "update_rootfs_flag\n"}},
        {"names_of_no_pass",
         {Part("kernel", "K"), Part("bootlogo0", "K"), Part("boot0", "K"), Part("BOOT", "K")},
         {{"K", 100}},
         1000,
         4096,
         kSystemFlags,
         0,
         {kBoot0Write, kUbootWrite},
         {"update_kernel_flag\nupdate_rootfs_flag\nupdate_boot_logo_flag\nupdate_env_flag\n"
          "update_custom_flag\nota_update_normal_part success"}},
        {"empty_map",
         {},
         {},
         1000,
         4096,
         kSystemFlags,
         0,
         {kBoot0Write, kUbootWrite},
         {"__dump_dlmap successota update normal partition error: no part need to write\n"
          "ota_update_normal_part successota get nor boot0"}},
        {"write_error_on_rootfs",
         kFourParts,
         kFourItems,
         1000,
         4096,
         kSystemFlags,
         -1,
         {Write(Dev("boot"), 0, 3000),
          "write /dev/mtd_name/rootfs offset=0x0 length=5000 -> -1 EIO", Write(Dev("env"), 0, 600),
          Erase("char_custom"), Write(Dev("char_custom"), 0, 700)},
         {"ready to write\nwrite done\n"
          "ota write normal partition to flash, line=283,ret_len=-1,;partdata_by_byte=5000 \n"
          "error! ota write flash failed. line=288,ret_len=-1 \n"
          "err: ota_update_normal_part, download part rootfs failed\nupdate_boot_logo_flag\n",
          "file name is: custom\n" + kPartsFailed},
         [] { fakedev_fail(Dev("rootfs").c_str(), FAKEDEV_WRITE, EIO, 1); }},
        {"short_write_on_boot",
         kFourParts,
         kFourItems,
         1000,
         4096,
         kSystemFlags,
         -1,
         {"write /dev/mtd_name/boot offset=0x0 length=3000 -> 100", Write(Dev("rootfs"), 0, 5000),
          Write(Dev("env"), 0, 600), Erase("char_custom"), Write(Dev("char_custom"), 0, 700)},
         {"line=283,ret_len=100,;partdata_by_byte=3000 \n"
          "error! ota write flash failed. line=288,ret_len=100 \n"
          "error: ota_update_normal_part, download boot part failed\nupdate_rootfs_flag\n",
          "file name is: custom\n" + kPartsFailed},
         [] { fakedev_short_write(Dev("boot").c_str(), 100, 1); }},
        {"erase_error_on_custom",
         kFourParts,
         kFourItems,
         1000,
         4096,
         kSystemFlags,
         -1,
         {Write(Dev("boot"), 0, 3000), Write(Dev("rootfs"), 0, 5000), Write(Dev("env"), 0, 600),
          "MEMERASE /dev/mtd_name/char_custom start=0x0 length=0x100000 -> -1 EIO"},
         {"update_custom_flag\n",
          "start erase this pratition\nerase size: 1048576 \n"
          "err: ota_update_normal_part, download part custom failed\n" +
              kPartsFailed},
         [] { fakedev_fail(Dev("char_custom").c_str(), MEMERASE, EIO, 1); }},
        {"part_of_32_mib",
         {Part("rootfs", "R")},
         {{"R", 33554432}},
         1000,
         4096,
         kSystemFlags,
         0,
         {Write(Dev("rootfs"), 0, 33554432), kBoot0Write, kUbootWrite},
         {"partdata lo 0x2000000\n"},
         [] { EXPECT_EQ(truncate(Dev("rootfs").c_str(), 33554432), 0); }},
        {"overlay_when_asked",
         {Part("overlay", "O")},
         {{"O", 2000}},
         1000,
         4096,
         {0, 0, 0, 0, 0, 1, 0},
         0,
         {Erase("char_overlay"), Write(Dev("char_overlay"), 0, 2000), kBoot0Write, kUbootWrite},
         {"update_overlay_flag\n",
          "erase_flag = 1\nstart erase this pratition\n"
          "erase size: 1048576 \nerase end\n",
          "Copied 2000 bytes from buffer to address 0x00000000 in flash\n"
          "successed in writting a file to flash partition, file name is: overlay\n"}},
        {"boot0_of_65536",
         {},
         {},
         65536,
         4096,
         kSystemFlags,
         0,
         {Write("/dev/mtdblock0", 0, 65536), kUbootWrite},
         {"ota_update_boot0 ok\n"}},
        {"boot0_short_write",
         {},
         {},
         1000,
         4096,
         kSystemFlags,
         -1,
         {"write /dev/mtdblock0 offset=0x0 length=1000 -> 100"},
         {"ota get nor boot0 item_original_size: 1000 \n"
          "error! ota write boot0 to flash failed! line=563,ret_len=100 \n"
          "error : download boot0 error\n"},
         [] { fakedev_short_write("/dev/mtdblock0", 100, 1); }},
        {"uboot_short_write",
         {},
         {},
         1000,
         4096,
         kSystemFlags,
         -1,
         {kBoot0Write, "write /dev/mtdblock0 offset=0x10000 length=4096 -> 2000"},
         {"ota_update_boot0 ok\nota get nor uboot item_original_size: 4096 \n"
          "line=482,ret_len=2000,;item_original_size=4096d"
          "error! ota write uboot to flash failed! line=487,ret_len=2000 \n"
          "error : download uboot error\n"},
         [] { fakedev_short_write("/dev/mtdblock0", 2000, -1); }},
        {"uboot_of_2_mib",
         {},
         {},
         1000,
         2097152,
         kSystemFlags,
         0,
         {kBoot0Write, Write("/dev/mtdblock0", 0x10000, 2097152)},
         {"line=482,ret_len=2097152,;item_original_size=2097152dota_update_uboot ok\n"}},
        {"uboot_ends_at_the_device_end",
         {},
         {},
         1000,
         4096,
         kSystemFlags,
         0,
         {kBoot0Write, kUbootWrite},
         {"ota_update_uboot ok\n"},
         [] { EXPECT_EQ(truncate("/dev/mtdblock0", 0x10000 + 4096), 0); }},
        // The faults of a pass whose flag is not 1 are never looked at.
        {"faults_of_passes_not_selected",
         {Part("boot", "K"), Part("rootfs", "R"), Part("bootlogo", "L"), Part("env", "E")},
         {{"K", 3000}, {"R", kPlainSize + 1}, {"E", 600}},
         1000,
         4096,
         {1, 1, 2, 2, 1, 0, 1},
         0,
         {Write(Dev("boot"), 0, 3000), Write(Dev("env"), 0, 600), kBoot0Write, kUbootWrite},
         {"update_kernel_flag\n", "update_env_flag\n", "OTA_UPDATE_BOOT success"}},
    };
    // Size limits seen in these cases: a 32 MiB part item is written whole, boot0 may be 65536
    // bytes and u-boot 2 MiB. U-boot may end exactly at the boot device's end. A short boot0 write
    // stops the run before u-boot, with no u-boot write logged.
    return cases;
}

class Sequence : public Install, public testing::WithParamInterface<SequenceCase> {};

// The output is checked only for its fragments in order, not in full, while the logged changes
// must match exactly.
TEST_P(Sequence, WritesAndLines) {
    const SequenceCase& c = GetParam();
    std::string path = MakeImage(c.parts, c.items, c.boot0, c.uboot);
    // The fault is set after the image is written, so it acts only on devices.
    if (c.fault) {
        c.fault();
    }
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), c.flags); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Changes(), c.changes);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        // Each search starts where the previous fragment ended, so the fragments must come in this
        // order and cannot overlap.
        size_t found = output.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n"
                                            << output.out;
        at = found + line.size();
    }
    // The installer's item and flash handles are released after every run, whatever the result.
    EXPECT_EQ(item_handle, nullptr);
    EXPECT_EQ(flash_handle, -1);
}

INSTANTIATE_TEST_SUITE_P(Images, Sequence, testing::ValuesIn(SequenceCases()),
                         [](const testing::TestParamInfo<SequenceCase>& param) {
                             return std::string(param.param.name);
                         });

// Faults that can be known before the first write, at every position of the sequence: the
// first part, a later part, boot0 and u-boot. The image holds boot K, rootfs R, env E and
// custom C, then boot0 and u-boot; a case changes one item or one device. Each must leave every
// node byte for byte as it was, give -1 and end with the failing step's lines.
struct FaultCase {
    const char* name;
    std::function<void(Image&)> image = {};  // changes the image before it is written
    std::function<void()> devices = {};      // changes a device before the run
    std::string tail;                        // the output from "__dump_dlmap success" on
    std::string err = "";                    // standard error
};

// Finds the first item with this sub type. If there is none, it records a test failure and returns
// the first item, so the caller still gets a valid pointer.
ota_image::Item* ItemOf(Image& image, const std::string& sub_type) {
    for (ota_image::Item& item : image.items) {
        if (item.sub_type == sub_type) {
            return &item;
        }
    }
    ADD_FAILURE() << "no item " << sub_type;
    return &image.items.front();
}

// Removes the item from the image, so the installer's lookup by sub type fails.
std::function<void(Image&)> Drop(const std::string& sub_type) {
    return [sub_type](Image& image) {
        // The index is the pointer's distance from the start of items.
        image.items.erase(image.items.begin() + (ItemOf(image, sub_type) - image.items.data()));
    };
}

// The record says original_size; the data stored stays what it was.
std::function<void(Image&)> SizeField(const std::string& sub_type, uint64_t original_size) {
    return [sub_type, original_size](Image& image) {
        ItemOf(image, sub_type)->original_size = original_size;
    };
}

// Gives the item new DataOf data of the new size; unlike SizeField, this changes the stored bytes.
std::function<void(Image&)> Resize(const std::string& sub_type, size_t size) {
    return
        [sub_type, size](Image& image) { ItemOf(image, sub_type)->data = DataOf(sub_type, size); };
}

// Deletes the node's file from the bound folder, so the installer cannot open it.
std::function<void()> Remove(const std::string& name) {
    return [name] { EXPECT_EQ(unlink(Dev(name).c_str()), 0); };
}

// Shrinks the boot device's file to size bytes.
std::function<void()> BootDeviceOf(off_t size) {
    return [size] { EXPECT_EQ(truncate("/dev/mtdblock0", size), 0); };
}

const std::string kBootFailed = "error: ota_update_normal_part, download boot part failed\n";
std::string PartFailed(const std::string& name) {
    return "err: ota_update_normal_part, download part " + name + " failed\n";
}
// The line printed when an item plus its offset would pass the end of a node of node_size bytes.
std::string Refused(size_t node_size) {
    return "the partiton size: " + std::to_string(node_size) +
           "\n byteerro: download file size + offset over partition size !!\n";
}
// The write step's line after the size check has refused the write, with ret_len -1.
const std::string kPartRefused = "error! ota write flash failed. line=288,ret_len=-1 \n";
const std::string kTooBig = "velto flasko error : the item too big\n";
const std::string kBufferSmaller = "velto flasko error : buffer is smaller than data size\n";
const std::string kBoot0Error = "error : download boot0 error\n";
const std::string kUbootError = "error : download uboot error\n";

// The faults follow the order of the run: the first part, later parts, boot0, then u-boot. Part
// items are refused at 0 bytes, at 2^32 and above, and above 32 MiB. Boot0 is refused above 65536
// and u-boot above 2 MiB, although both report a 2 MiB buffer.
const FaultCase kFaultCases[] = {
    // The first part.
    {"boot_item_missing",
     Drop("K"),
     {},
     "velto flasko error : cannot find item RFSFAT16 K\n"
     "error: ota open image item failed, file name: K \n" +
         kBootFailed + kPartsFailed},
    {"boot_item_empty",
     SizeField("K", 0),
     {},
     "error: ota get item partition size failed, file name: K \n" + kBootFailed + kPartsFailed},
    {"boot_item_of_4_gib_and_up",
     SizeField("K", 0x100000000ull + 3000),
     {},
     kTooBig + kBootFailed + kPartsFailed},
    {"boot_item_over_32_mib",
     SizeField("K", 33554433),
     {},
     kBufferSmaller + kBootFailed + kPartsFailed},
    {"boot_larger_than_its_node",
     Resize("K", kPlainSize + 1),
     {},
     Refused(kPlainSize) + kPartRefused + kBootFailed + kPartsFailed},
    {"boot_node_missing",
     {},
     Remove("boot"),
     "open boot partition fail\n" + kBootFailed + kPartsFailed},
    // Later parts: boot (and rootfs, env) would have been written before them.
    {"rootfs_item_missing",
     Drop("R"),
     {},
     "velto flasko error : cannot find item RFSFAT16 R\n"
     "error: ota open image item failed, file name: R \n" +
         PartFailed("rootfs") + kPartsFailed},
    {"rootfs_item_empty",
     SizeField("R", 0),
     {},
     "error: ota get item partition size failed, file name: R \n" + PartFailed("rootfs") +
         kPartsFailed},
    {"rootfs_item_over_32_mib",
     SizeField("R", 33554433),
     {},
     kBufferSmaller + PartFailed("rootfs") + kPartsFailed},
    {"rootfs_item_of_4_gib",
     SizeField("R", 0x100000000ull),
     {},
     kTooBig + PartFailed("rootfs") + kPartsFailed},
    {"rootfs_larger_than_its_partition",
     Resize("R", kPlainSize * 2),
     {},
     Refused(kPlainSize) + kPartRefused + PartFailed("rootfs") + kPartsFailed},
    {"rootfs_node_missing",
     {},
     Remove("rootfs"),
     "open rootfs partition fail\n" + PartFailed("rootfs") + kPartsFailed},
    {"custom_larger_than_its_partition",
     Resize("C", kMtdSize + 1),
     {},
     Refused(kMtdSize) + kPartRefused + PartFailed("custom") + kPartsFailed},
    {"custom_node_missing",
     {},
     Remove("char_custom"),
     "open custon partition fail\n" + PartFailed("custom") + kPartsFailed},
    {"custom_information_request_fails",
     {},
     [] { fakedev_fail(Dev("char_custom").c_str(), MEMGETINFO, ENOTTY, 1); },
     PartFailed("custom") + kPartsFailed,
     "MEMGETINFO: Inappropriate ioctl for device\n"},
    // boot0: every part would have been written before it.
    {"boot0_missing",
     Drop("1234567890BNOR_0"),
     {},
     "velto flasko error : cannot find item 12345678 1234567890BNOR_0\n"
     "flasko update error: fail to open boot0 item\n" +
         kBoot0Error},
    {"boot0_empty",
     SizeField("1234567890BNOR_0", 0),
     {},
     "ota get nor boot0 item_original_size: 0 \n"
     "flasko update error: fail to get boot0 item size, item size 0, buffer 2097152\n" +
         kBoot0Error},
    {"boot0_over_65536",
     Resize("1234567890BNOR_0", 65537),
     {},
     "ota get nor boot0 item_original_size: 65537 \n"
     "flasko update error: fail to get boot0 item size, item size 65537, buffer 2097152\n" +
         kBoot0Error},
    {"boot0_over_2_mib",
     SizeField("1234567890BNOR_0", 2097153),
     {},
     "ota get nor boot0 item_original_size: 2097153 \n"
     "flasko update error: fail to get boot0 item size, item size 2097153, buffer 2097152\n" +
         kBoot0Error},
    // The low 32 bits (30000) pass the size rule; the reader refuses the high ones.
    {"boot0_of_4_gib_and_up",
     SizeField("1234567890BNOR_0", 0x100007530ull),
     {},
     kTooBig + "update error: fail to read data from for boot0\n" + kBoot0Error},
    {"boot0_beyond_the_boot_device",
     {},
     BootDeviceOf(512),
     Refused(512) + "error! ota write boot0 to flash failed! line=563,ret_len=-1 \n" + kBoot0Error},
    // u-boot: boot0 would have been written before it.
    {"uboot_missing",
     Drop("BOOTPKG-NOR00000"),
     {},
     "velto flasko error : cannot find item 12345678 BOOTPKG-NOR00000\n"
     "flasko update error: fail to open uboot item\n" +
         kUbootError},
    {"uboot_over_2_mib",
     SizeField("BOOTPKG-NOR00000", 2097153),
     {},
     "ota get nor uboot item_original_size: 2097153 \n"
     "flasko update error: fail to get uboot item size image size 2097153, buffer 2097152\n" +
         kUbootError},
    {"uboot_of_4_gib_and_up",
     SizeField("BOOTPKG-NOR00000", 0x100001000ull),
     {},
     kTooBig + "update error: fail to read data from for uboot\n" + kUbootError},
    {"uboot_beyond_the_boot_device", Resize("BOOTPKG-NOR00000", 1500000), BootDeviceOf(1048576),
     Refused(1048576) + "error! ota write uboot to flash failed! line=487,ret_len=-1 \n" +
         kUbootError},
    {"uboot_one_byte_beyond_the_boot_device",
     {},
     BootDeviceOf(0x10000 + 4095),
     Refused(0x10000 + 4095) + "error! ota write uboot to flash failed! line=487,ret_len=-1 \n" +
         kUbootError},
};

class KnownFault : public Install, public testing::WithParamInterface<FaultCase> {};

// Builds the standard four-part image and lets the case alter the image and the devices. It
// snapshots every node, runs the install, and expects -1 with no write or erase logged and every
// node unchanged.
TEST_P(KnownFault, WritesNothing) {
    const FaultCase& c = GetParam();
    Image image;
    image.items.push_back(installer_test::MapItem(kFourParts));
    for (const Sized& s : kFourItems) {
        image.items.push_back(MakeItem(s.sub_type, DataOf(s.sub_type, s.size), "RFSFAT16"));
    }
    image.items.push_back(MakeItem("1234567890BNOR_0", DataOf("boot0", 1000)));
    image.items.push_back(MakeItem("BOOTPKG-NOR00000", DataOf("uboot", 4096)));
    // The image change runs before WriteImage, so it ends up in the file's records.
    if (c.image) {
        c.image(image);
    }
    std::string path = root_ + "/firmware.img";
    ASSERT_TRUE(ota_image::WriteImage(image, path, nullptr));
    if (c.devices) {
        // Device changes come after the image file exists and before the snapshot, so the snapshot
        // already includes them.
        c.devices();
    }
    // Old contents of every node that exists.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> before;
    for (const char* name : {"boot", "rootfs", "bootlogo", "env", "char_overlay", "char_custom"}) {
        // Nodes the case removed are left out of the snapshot.
        if (access(Dev(name).c_str(), F_OK) == 0) {
            before.emplace_back(Dev(name), Device(Dev(name)));
        }
    }
    before.emplace_back("/dev/mtdblock0", Device("/dev/mtdblock0"));
    fakedev_log_clear();
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), kSystemFlags); });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(Changes().empty());
    for (const auto& node : before) {
        EXPECT_TRUE(Device(node.first) == node.second) << node.first << " changed";
    }
    // The output before the dump contains the firmware path, so only what follows it is compared.
    size_t dumped = output.out.find(kDumped);
    ASSERT_NE(dumped, std::string::npos) << output.out;
    EXPECT_EQ(output.out.substr(dumped), kDumped + c.tail);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(item_handle, nullptr);
    EXPECT_EQ(flash_handle, -1);
}

INSTANTIATE_TEST_SUITE_P(Faults, KnownFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& param) {
                             return std::string(param.param.name);
                         });

// One room case: a part, the node it goes to, the flags that select its pass, the node's size and
// the item's size.
struct RoomCase {
    const char* name;
    const char* part;
    const char* node;
    UpdateFlags flags;
    uint32_t node_size;
    uint32_t size;  // of the item
};

const uint32_t k8Mib = 8388608;
// The check is item size no greater than node size. 1 MiB fits a 1 MiB MTD node, and 1 MiB + 1
// does not. A rootfs node grown to 8 MiB takes 8 MiB, but not 8 MiB + 1 or 9000000.
const RoomCase kRoomCases[] = {
    {"overlay_exact_fit", "overlay", "char_overlay", {0, 0, 0, 0, 0, 1, 0}, kMtdSize, kMtdSize},
    {"overlay_one_byte_over",
     "overlay",
     "char_overlay",
     {0, 0, 0, 0, 0, 1, 0},
     kMtdSize,
     kMtdSize + 1},
    {"custom_exact_fit", "custom", "char_custom", kSystemFlags, kMtdSize, kMtdSize},
    {"custom_one_byte_over", "custom", "char_custom", kSystemFlags, kMtdSize, kMtdSize + 1},
    {"rootfs_of_9000000_on_8_mib", "rootfs", "rootfs", kSystemFlags, k8Mib, 9000000},
    {"rootfs_exact_fit", "rootfs", "rootfs", kSystemFlags, k8Mib, k8Mib},
    {"rootfs_one_byte_over", "rootfs", "rootfs", kSystemFlags, k8Mib, k8Mib + 1},
    {"boot_one_byte_over", "boot", "boot", kSystemFlags, kPlainSize, kPlainSize + 1},
    {"env_exact_fit", "env", "env", kSystemFlags, kPlainSize, kPlainSize},
};

class PartitionRoom : public Install, public testing::WithParamInterface<RoomCase> {};

// A partition holding old data: an item that fits replaces it (an erased one reads 0xFF
// behind the item, a plain one keeps its old bytes there and its size), one that does not is
// refused before the erase or the write and the old data stays.
TEST_P(PartitionRoom, ItemSizeIsCheckedBeforeAnythingIsWritten) {
    const RoomCase& c = GetParam();
    // Only the two MTD nodes are erased before they are written.
    const bool erased =
        c.node == std::string("char_overlay") || c.node == std::string("char_custom");
    std::string path = MakeImage({Part(c.part, "I")}, {{"I", c.size}});
    // Old data: zeros over the node's whole size (a registered node takes no write past its end).
    const std::vector<uint8_t> old(c.node_size, 0x00);
    // Truncating to 0 and back to node_size leaves the file zero-filled at exactly node_size. That
    // gives both the old data and the size the refusal line prints.
    ASSERT_EQ(truncate(Dev(c.node).c_str(), 0), 0);
    ASSERT_EQ(truncate(Dev(c.node).c_str(), c.node_size), 0);
    fakedev_log_clear();
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), c.flags); });
    const bool fits = c.size <= c.node_size;
    const std::string part = c.part;
    const std::string size = std::to_string(c.node_size);
    // A failed boot part has its own line; the other parts share PartFailed.
    const std::string failed = part == "boot" ? kBootFailed : PartFailed(part);
    if (fits) {
        EXPECT_EQ(result, 0);
        std::vector<std::string> changes = {Write(Dev(c.node), 0, c.size), kBoot0Write,
                                            kUbootWrite};
        if (erased) {
            changes.insert(changes.begin(), Erase(c.node));
        }
        EXPECT_EQ(Changes(), changes);
        std::vector<uint8_t> want = DataOf("I", c.size);
        // Behind the item, an erased node reads 0xFF and a plain one keeps its zeros; in both
        // cases the size stays node_size.
        want.resize(c.node_size, erased ? 0xff : 0x00);
        EXPECT_TRUE(Device(Dev(c.node)) == want);
        // Every fitting case is an exact fit, so node_size also stands for the item size in these
        // lines. The erase path prints the partition size and the copy line, and the plain path
        // prints the write lines.
        const std::string written =
            erased ? "erase end\nthe partiton size: " + size + "\n byteCopied " + size +
                         " bytes from buffer to address 0x00000000 in flash\n"
                   : "ready to write\nwrite done\nota write normal partition to flash, "
                     "line=283,ret_len=" +
                         size + ",;partdata_by_byte=" + size + " \n";
        EXPECT_NE(output.out.find(
                      written + "successed in writting a file to flash partition, file name is: " +
                      part + "\n"),
                  std::string::npos)
            << output.out;
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(Changes().empty());
        EXPECT_TRUE(Device(Dev(c.node)) == old);
        EXPECT_EQ(output.err, "");
        // Refused before any pass runs, with the refused write's lines alone.
        const std::string tail =
            kDumped + Refused(c.node_size) + kPartRefused + failed + kPartsFailed;
        ASSERT_GE(output.out.size(), tail.size());
        EXPECT_EQ(output.out.substr(output.out.size() - tail.size()), tail);
    }
    EXPECT_EQ(flash_handle, -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PartitionRoom, testing::ValuesIn(kRoomCases),
                         [](const testing::TestParamInfo<RoomCase>& param) {
                             return std::string(param.param.name);
                         });

// Images cut short, inside an item or right behind its last byte (the reader takes whole units
// of 1024 bytes, so an item whose size is no multiple of 1024 then lacks its padding). Items in
// file order: the map, K, R (5120 bytes), C, boot0, u-boot (4096 bytes), and the overlay's item
// last, which the system flags never read.
struct CutCase {
    const char* name;
    int item;         // index in the image
    bool inside;      // cut in the middle of its data, else right behind it
    std::string end;  // how the output ends; "" for a run that goes through
};

const std::string kReadFailed = "velto flasko error : read item data failed\n";
// End of the output when the kernel's read fails: the reader's line, the boot part line and the
// closing line.
const std::string kKernelCut = kDumped + kReadFailed +
                               "error: ota_update_normal_part, download boot part failed\n" +
                               kPartsFailed;
const std::string kCustomCut = kDumped + kReadFailed +
                               "err: ota_update_normal_part, download part custom failed\n" +
                               kPartsFailed;
const std::string kBoot0Cut = kDumped + kReadFailed +
                              "update error: fail to read data from for boot0\n"
                              "error : download boot0 error\n";

// K is 3000 bytes and is read as 3072, so even a cut right after its data fails. R is 5120 bytes,
// exactly 5 units, so a cut there still reads R fully and the failure moves to C, whose data is
// then gone. Boot0's 1000 bytes fail at their end as well. U-boot's 4096 bytes read fine at their
// end, and the run succeeds because the overlay's item, the only one after it, is never read.
const CutCase kCutCases[] = {
    {"map_inside", 0, true,
     "open firmware successtry to read item dl map\n" + kReadFailed +
         "error : read dl map failed\nerror : fetch download map error\n"},
    {"kernel_inside", 1, true, kKernelCut},
    {"kernel_at_its_end", 1, false, kKernelCut},
    {"rootfs_inside", 2, true,
     kDumped + kReadFailed + "err: ota_update_normal_part, download part rootfs failed\n" +
         kPartsFailed},
    {"rootfs_at_its_end", 2, false, kCustomCut},
    {"custom_inside", 3, true, kCustomCut},
    {"boot0_inside", 4, true, kBoot0Cut},
    {"boot0_at_its_end", 4, false, kBoot0Cut},
    {"uboot_inside", 5, true,
     kDumped + kReadFailed +
         "update error: fail to read data from for uboot\nerror : download uboot error\n"},
    {"uboot_at_its_end", 5, false, ""},
    {"overlay_inside", 6, true, ""},
    {"overlay_at_its_end", 6, false, ""},
};

class CutImage : public Install, public testing::WithParamInterface<CutCase> {};

// The image is written whole, then cut short at one item.
TEST_P(CutImage, IsRefusedBeforeAnythingIsWrittenUnlessNoReadItemIsCut) {
    const CutCase& c = GetParam();
    Image image;
    image.items = {installer_test::MapItem({Part("boot", "K"), Part("rootfs", "R"),
                                            Part("custom", "C"), Part("overlay", "O")}),
                   MakeItem("K", DataOf("K", 3000), "RFSFAT16"),
                   MakeItem("R", DataOf("R", 5120), "RFSFAT16"),
                   MakeItem("C", DataOf("C", 700), "RFSFAT16"),
                   MakeItem("1234567890BNOR_0", DataOf("boot0", 1000)),
                   MakeItem("BOOTPKG-NOR00000", DataOf("uboot", 4096)),
                   MakeItem("O", DataOf("O", 2000), "RFSFAT16")};
    std::string path = root_ + "/firmware.img";
    ASSERT_TRUE(ota_image::WriteImage(image, path, nullptr));
    const std::vector<uint8_t> bytes = installer_test::ReadFile(path);
    // Reads the item's record from the written file to find where its data starts and how long it
    // is.
    const unsigned char* record = bytes.data() + IMAGE_HEADER_SIZE + c.item * IMAGE_ITEM_SIZE;
    uint64_t start = img_le64(record + IMAGE_ITEM_DATA_OFFSET_AT);
    uint64_t size = img_le64(record + IMAGE_ITEM_ORIGINAL_SIZE_AT);
    // Cuts halfway into the data, or right after its last byte.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(start + (c.inside ? size / 2 : size))), 0);
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), kSystemFlags); });
    // An empty end marks a run that must complete.
    if (c.end.empty()) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Changes(), (std::vector<std::string>{
                                 Write(Dev("boot"), 0, 3000), Write(Dev("rootfs"), 0, 5120),
                                 Erase("char_custom"), Write(Dev("char_custom"), 0, 700),
                                 kBoot0Write, kUbootWrite}));
        // The read failure line must not appear anywhere.
        EXPECT_EQ(output.out.find(kReadFailed), std::string::npos) << output.out;
    } else {
        EXPECT_EQ(result, -1);
        // A cut in any item the run reads leaves the log empty, even when earlier parts would
        // otherwise have been written first.
        EXPECT_TRUE(Changes().empty());
        ASSERT_GE(output.out.size(), c.end.size());
        EXPECT_EQ(output.out.substr(output.out.size() - c.end.size()), c.end) << output.out;
    }
    EXPECT_EQ(item_handle, nullptr);
    EXPECT_EQ(flash_handle, -1);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutImage, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& param) {
                             return std::string(param.param.name);
                         });

// Without /dev/mtdblock0 the run fails at boot0, and nothing is written, not even env.
TEST_F(Install, MissingBootDevice) {
    std::string path = MakeImage({Part("env", "E")}, {{"E", 600}});
    ASSERT_TRUE(ota_test::Unbind("/dev/mtdblock0"));
    int result = 0;
    auto output = Capture([&] { result = ota_update_firmware(path.c_str(), kSystemFlags); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out.substr(output.out.find(kDumped)),
              kDumped + "open flash_handle fail\nerror : download boot0 error\n");
    EXPECT_TRUE(Changes().empty());
    // Binds the file back, so TearDown's unbind finds a bind to undo.
    ASSERT_TRUE(ota_test::BindOver(root_ + "/mtdblock0", "/dev/mtdblock0"));
}

// A missing file and a bad magic both fail before the map is read; the reader's own line comes
// before the installer's.
TEST_F(Install, UnopenableImages) {
    struct {
        const char* name;
        std::string path;
        const char* reader_line;
    } cases[] = {
        {"missing", root_ + "/none.img", "velto flasko error: unable to open firmware file\n"},
        {"bad magic", root_ + "/bad.img", "velto flasko error: iamge magic is bad\n"},
    };
    Image bad;
    // A magic the reader refuses.
    bad.magic = "IMAGEWTZ";
    bad.items.push_back(installer_test::MapItem({}));
    ASSERT_TRUE(ota_image::WriteImage(bad, root_ + "/bad.img", nullptr));
    for (const auto& c : cases) {
        int result = 0;
        auto output = Capture([&] { result = ota_update_firmware(c.path.c_str(), kSystemFlags); });
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(output.out, "firmware name " + c.path + "\n" + c.reader_line +
                                  "error, get image file failed!\n")
            << c.name;
    }
    // No download map: nothing written.
    std::string path = root_ + "/nomap.img";
    // An image with no map item: the install stops at the map lookup before any pass.
    ASSERT_TRUE(
        ota_image::WriteImage(installer_test::ImageOf({MakeItem("X", {1})}), path, nullptr));
    auto nomap = Capture([&] { EXPECT_EQ(ota_update_firmware(path.c_str(), kSystemFlags), -1); });
    EXPECT_EQ(nomap.out, "firmware name " + path +
                             "\nopen firmware successvelto flasko error : cannot find item "
                             "12345678 1234567890DLINFO\nerror : fetch download map error\n");
    EXPECT_TRUE(Changes().empty());
}

// The value after "mbr=" is read as hex, with or without 0x, and leading spaces and a sign are
// allowed: "  -10" gives -16. 7fffffffff is clamped to 2147483647. With no "mbr=" or no digit
// after it, the call returns -1 and leaves offset as it was, 99 here. Nothing is printed in any
// case.
TEST_F(Install, CmdlineOffset) {
    const struct {
        const char* cmdline;
        int result;
        int offset;
    } cases[] = {
        {"console=ttyS0,115200 mbr=fc000 root=/dev/mtdblock2", 0, 0xfc000},
        {"mbr=0x20000", 0, 0x20000},
        {"mbr=  -10 rest", 0, -16},
        {"mbr=7fffffffff", 0, 2147483647},
        {"console=ttyS0 rootwait", -1, 99},
        {"mbr=zz", -1, 99},
        {"", -1, 99},
    };
    for (const auto& c : cases) {
        SetCmdline(c.cmdline);
        int offset = 99;
        auto output = Capture([&] { EXPECT_EQ(get_mbr_offset_from_cmdline(&offset), c.result); });
        EXPECT_EQ(offset, c.offset) << c.cmdline;
        EXPECT_EQ(output.out, "") << c.cmdline;
    }
    // Only the first 512 bytes count.
    SetCmdline(std::string(510, 'x') + " mbr=20000");
    int offset = 99;
    // "mbr=" begins at index 511, so only its first letter falls inside the 512 bytes read.
    EXPECT_EQ(get_mbr_offset_from_cmdline(&offset), -1);
    // Here "mbr=2" fills indexes 507 to 511, and its digit is the last byte read.
    SetCmdline(std::string(507, 'x') + "mbr=2");
    EXPECT_EQ(get_mbr_offset_from_cmdline(&offset), 0);
    EXPECT_EQ(offset, 2);
}

// The table is 512 bytes, padded with 0x33 after the empty table's bytes. It is written at the
// cmdline's mbr offset, or at 0xfc000 when the cmdline gives none. The printed mbr size is that
// offset in decimal: 0x20000 is 131072 and 0xfc000 is 1032192.
TEST_F(Install, WriteMbr) {
    std::vector<uint8_t> table = ota_image::PartitionTableBytes({});
    table.resize(512, 0x33);
    const struct {
        const char* cmdline;
        const char* line;
        uint64_t offset;
    } cases[] = {
        {"mbr=0x20000", "the mbr size:131072\n", 0x20000},
        {"quiet", "the mbr size:1032192\n", 0xfc000},
        {"mbr=", "the mbr size:1032192\n", 0xfc000},  // no digit: never over boot0
    };
    for (const auto& c : cases) {
        SetCmdline(c.cmdline);
        fakedev_log_clear();
        auto output = Capture([&] { EXPECT_EQ(ota_write_mbr(table.data(), 512), 0); });
        EXPECT_EQ(output.out, c.line);
        EXPECT_EQ(Changes(), std::vector<std::string>{Write("/dev/mtdblock0", c.offset, 512)});
        std::vector<uint8_t> dev = Device("/dev/mtdblock0");
        EXPECT_TRUE(std::equal(table.begin(), table.end(), dev.begin() + c.offset)) << c.cmdline;
    }
    // A short write of 100 bytes makes the call return -1 after the size line.
    fakedev_short_write("/dev/mtdblock0", 100, 1);
    auto shortw = Capture([&] { EXPECT_EQ(ota_write_mbr(table.data(), 512), -1); });
    EXPECT_EQ(shortw.out,
              "the mbr size:1032192\n"
              "error! ota write mbr to flash failed! line=147,ret_len=100 \n");
    // A length of -1 is refused without the size line.
    auto bad = Capture([&] { EXPECT_EQ(ota_write_mbr(table.data(), -1), -1); });
    EXPECT_EQ(bad.out, "error! ota write mbr to flash failed! line=147,ret_len=-1 \n");

    ASSERT_TRUE(ota_test::Unbind("/dev/mtdblock0"));
    // Without the boot device, the call fails when it opens the device.
    auto missing = Capture([&] { EXPECT_EQ(ota_write_mbr(table.data(), 512), -1); });
    EXPECT_EQ(missing.out, "open flash_handle fail\n");
    ASSERT_TRUE(ota_test::BindOver(root_ + "/mtdblock0", "/dev/mtdblock0"));
}

}  // namespace
