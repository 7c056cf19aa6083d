// MTD helpers on descriptors of fake MTD devices (in-process fake, files in a temp directory).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/mtd.h"
#include "tests/installer/test_util.h"
#include "tests/support/fakedev.h"
#include "tests/support/sandbox.h"

using installer_test::TempDir;
using ota_test::Capture;

namespace {

// A 65536-byte NOR partition with 4096-byte erase blocks, opened read/write (read-only when
// Add gives flags without MTD_WRITEABLE).
class MtdHelpers : public testing::Test {
  protected:
    // Each test starts from a reset fake and a 65536-byte partition of type 3 with flags 0xc00,
    // which the dump cases name MTD_NORFLASH and MTD_CAP_NORFLASH. Because 0xc00 includes
    // MTD_WRITEABLE, Add opens the descriptor read/write.
    void SetUp() override {
        fakedev_reset();
        path_ = dir_.file("char_custom");
        Add(3, 0xc00, 65536, nullptr, 0);
    }
    // Closes the last descriptor opened by Add, then resets the fake so the next test starts
    // empty.
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        fakedev_reset();
    }
    // Replaces any device made before by closing the old descriptor and resetting the fake, so a
    // test may call Add again after SetUp. The erase size is fixed at 4096 and the write size at
    // 1. The log is cleared last, so the log a test inspects begins after the open.
    void Add(uint8_t type, uint32_t flags, uint32_t size, const region_info_user* regions, int n) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fakedev_reset();
        mtd_info_user info = {};
        info.type = type;
        info.flags = flags;
        info.size = size;
        info.erasesize = 4096;
        info.writesize = 1;
        // An ASSERT in this void helper returns only from Add and leaves fd_ at -1; the test body
        // still runs.
        ASSERT_EQ(fakedev_add_mtd(path_.c_str(), &info, regions, n), 0);
        // A device without MTD_WRITEABLE opens for reading only, as the kernel's does.
        fd_ = open(path_.c_str(), (flags & MTD_WRITEABLE) != 0 ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd_, 0);
        fakedev_log_clear();
    }
    // Reads the whole backing file anew on each call. An untouched partition reads as 65536 bytes
    // of 0xff, as the tests expect.
    std::vector<uint8_t> Flash() { return installer_test::ReadFile(path_); }
    TempDir dir_;
    std::string path_;
    // Stays -1 until Add opens the device; TearDown and Add close it only when it is not negative.
    int fd_ = -1;
};

// Zeros are written first, so an all-0xff result proves the erase reached every byte. The log is
// cleared again so that only the erase's own requests remain: one MEMGETINFO and one MEMERASE of
// length 0x10000, which is 65536.
TEST_F(MtdHelpers, EraseIsOneRequestOverTheWholePartition) {
    std::vector<uint8_t> zeros(65536, 0);
    ASSERT_EQ(pwrite(fd_, zeros.data(), zeros.size(), 0), 65536);
    fakedev_log_clear();
    auto output = Capture([&] { EXPECT_EQ(erase_mtd_partition(fd_), 0); });
    EXPECT_EQ(output.out, "erase size: 65536 \n");
    EXPECT_EQ(output.err, "Erased 65536 bytes from address 0x00000000 in flash\n");
    EXPECT_EQ(fakedev_log_text(), "MEMGETINFO " + path_ + " -> 0\nMEMERASE " + path_ +
                                      " start=0x0 length=0x10000 -> 0\n");
    EXPECT_EQ(Flash(), std::vector<uint8_t>(65536, 0xff));
}

// The information request comes first. A failing MEMGETINFO returns -1 before the size line is
// printed, while a failing MEMERASE returns -1 after it. Each error goes to standard error as the
// request name followed by the strerror text.
TEST_F(MtdHelpers, EraseFailures) {
    fakedev_fail(path_.c_str(), MEMERASE, EIO, 1);
    auto erase = Capture([&] { EXPECT_EQ(erase_mtd_partition(fd_), -1); });
    EXPECT_EQ(erase.out, "erase size: 65536 \n");
    EXPECT_EQ(erase.err, "MEMERASE: Input/output error\n");
    fakedev_fail(path_.c_str(), MEMGETINFO, ENOTTY, 1);
    auto info = Capture([&] { EXPECT_EQ(erase_mtd_partition(fd_), -1); });
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, "MEMGETINFO: Inappropriate ioctl for device\n");
}

// result is what the caller gets: the byte count on success, or -1 for a refused range. out is the
// text expected right after the partition size line.
struct RangeCase {
    const char* name;
    int64_t offset;
    uint32_t length;
    ssize_t result;
    const char* out;  // after the size line
};

// The offsets and lengths sit around the 65536-byte partition: 4096 + 61440 is exactly 65536 and
// fits, while 4096 + 61441 is one past. The huge_length case is refused even though 1 + 0xffffffff
// would wrap to 0 in 32-bit arithmetic.
const RangeCase kRangeCases[] = {
    {"whole", 0, 65536, 65536, "Copied 65536 bytes from buffer to address 0x00000000 in flash\n"},
    {"one_past_end", 0, 65537, -1, "erro: download file size + offset over partition size !!\n"},
    {"tail", 4096, 61440, 61440, "Copied 61440 bytes from buffer to address 0x00001000 in flash\n"},
    {"tail_one_past", 4096, 61441, -1,
     "erro: download file size + offset over partition size !!\n"},
    {"offset_past_end", 65537, 0, -1, "erro: download file size + offset over partition size !!\n"},
    {"huge_length", 1, 0xffffffffu, -1,
     "erro: download file size + offset over partition size !!\n"},
};

// Runs the MtdHelpers set-up for each RangeCase, so every case starts from a fresh, erased
// partition.
class BufferToFlash : public MtdHelpers, public testing::WithParamInterface<RangeCase> {};

// On success exactly two calls are logged: the information request and one write at the offset.
// The expected flash is the erased image with the first length bytes of the pattern copied in at
// the offset. The log prints the offset in hex, and the only accepted offsets are 0 and 4096
// (0x1000).
TEST_P(BufferToFlash, ChecksTheRangeThenWritesOnce) {
    const RangeCase& c = GetParam();
    std::vector<uint8_t> data = ota_image::Pattern(65536, 11);
    auto output = Capture(
        [&] { EXPECT_EQ(buffer_to_flash(fd_, c.offset, c.length, data.data()), c.result); });
    EXPECT_EQ(output.out, std::string("the partiton size: 65536\n byte") + c.out);
    EXPECT_EQ(output.err, "");
    std::vector<uint8_t> want(65536, 0xff);
    std::vector<fakedev_call> log = fakedev_log();
    if (c.result > 0) {
        std::copy(data.begin(), data.begin() + c.length, want.begin() + c.offset);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(fakedev_format(log[1]),
                  "write " + path_ + " offset=0x" + (c.offset ? "1000" : "0") +
                      " length=" + std::to_string(c.length) + " -> " + std::to_string(c.length));
    } else {
        EXPECT_EQ(log.size(), 1u) << "a refused range issues only the information request";
    }
    EXPECT_EQ(Flash(), want);
}

// check_flash_range returns 0 and prints nothing for a fitting range. For a refused range it
// returns 1 and prints the same message buffer_to_flash prints. In both cases only the information
// request is made and the flash stays erased.
TEST_P(BufferToFlash, RangeCheckAloneWritesNothing) {
    const RangeCase& c = GetParam();
    const bool fits = c.result > 0;
    auto output =
        Capture([&] { EXPECT_EQ(check_flash_range(fd_, c.offset, c.length), fits ? 0 : 1); });
    EXPECT_EQ(output.out, fits ? "" : std::string("the partiton size: 65536\n byte") + c.out);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(fakedev_log().size(), 1u) << "only the information request";
    EXPECT_EQ(Flash(), std::vector<uint8_t>(65536, 0xff));
}

// The name generator labels each instance after its case, e.g.
// Ranges/BufferToFlash.ChecksTheRangeThenWritesOnce/tail.
INSTANTIATE_TEST_SUITE_P(Ranges, BufferToFlash, testing::ValuesIn(kRangeCases),
                         [](const testing::TestParamInfo<RangeCase>& param) {
                             return std::string(param.param.name);
                         });

// The fake is set so that a write stores only 1000 bytes. buffer_to_flash returns that 1000 and
// makes no second write, and its message still states the 4096 requested.
TEST_F(MtdHelpers, ShortAndFailedWrites) {
    std::vector<uint8_t> data(4096, 0x5a);
    fakedev_short_write(path_.c_str(), 1000, 1);
    auto shortw = Capture([&] { EXPECT_EQ(buffer_to_flash(fd_, 0, 4096, data.data()), 1000); });
    // The success line carries the length asked for; there is no second request.
    EXPECT_EQ(shortw.out,
              "the partiton size: 65536\n byteCopied 4096 bytes from buffer to "
              "address 0x00000000 in flash\n");
    EXPECT_EQ(fakedev_log().size(), 2u);

    // A failed write prints the size line, then the requested size in hex (16 is 0x10) and the
    // errno text, and returns -1.
    fakedev_fail(path_.c_str(), FAKEDEV_WRITE, EIO, 1);
    auto failed = Capture([&] { EXPECT_EQ(buffer_to_flash(fd_, 0, 16, data.data()), -1); });
    EXPECT_EQ(failed.out, "the partiton size: 65536\n byte");
    EXPECT_EQ(failed.err, "buffer_to_flash: write, size 0x10\nwrite(): Input/output error\n");

    // An offset of -1 with length 16 passes the range check, since -1 + 16 is within 65536, and
    // fails only at the seek with EINVAL.
    auto negative = Capture([&] { EXPECT_EQ(buffer_to_flash(fd_, -1, 16, data.data()), -1); });
    EXPECT_EQ(negative.err, "lseek(): Invalid argument\n");
}

// The range check passes an information failure through as -1, which differs from the 1 of a
// refused range, and prints only to standard error.
TEST_F(MtdHelpers, RangeCheckInformationFailure) {
    fakedev_fail(path_.c_str(), MEMGETINFO, ENOTTY, 1);
    auto info = Capture([&] { EXPECT_EQ(check_flash_range(fd_, 0, 1), -1); });
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, "MEMGETINFO: Inappropriate ioctl for device\n");
}

// Data is placed at offset 8192 with pwrite and read back through the helper. The 16 extra bytes
// of 0xee after the 8192 read show that nothing is written past the length. Offset 65536 with
// length 1 is one byte past the end and is refused.
TEST_F(MtdHelpers, FlashToBuffer) {
    std::vector<uint8_t> data = ota_image::Pattern(8192, 3);
    ASSERT_EQ(pwrite(fd_, data.data(), data.size(), 8192), 8192);
    std::vector<uint8_t> buf(8192 + 16, 0xee);
    auto ok = Capture([&] { EXPECT_EQ(flash_to_buffer(fd_, 8192, 8192, buf.data()), 8192); });
    EXPECT_EQ(ok.out,
              "the partiton size: 65536\n byteCopied 8192 bytes from address 0x00002000 "
              "in flash to buffer\n");
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8192), data);
    EXPECT_EQ(buf[8192], 0xee);
    auto over = Capture([&] { EXPECT_EQ(flash_to_buffer(fd_, 65536, 1, buf.data()), -1); });
    EXPECT_EQ(
        over.out,
        "the partiton size: 65536\n byteerro: reading size + offset over partition size !!\n");
    fakedev_fail(path_.c_str(), MEMGETINFO, ENOTTY, 1);
    auto info = Capture([&] { EXPECT_EQ(flash_to_buffer(fd_, 0, 1, buf.data()), -1); });
    EXPECT_EQ(info.err, "MEMGETINFO: Inappropriate ioctl for device\n");
}

// type_text and flags_text are the names dump_mtd_info is expected to print for the raw type and
// flags.
struct DumpCase {
    const char* name;
    uint8_t type;
    uint32_t flags;
    const char* type_text;
    const char* flags_text;
};

// Flags equal to a whole capability set print that set's name: 0xc00 gives MTD_CAP_NORFLASH,
// 0x1c00 gives MTD_CAP_RAM, and 0 gives MTD_CAP_ROM. Other flags print each known bit, joined by "
// | ". Bits with no name, such as 0x10000, print nothing, and types 5 and 255 get the unknown-type
// text.
const DumpCase kDumpCases[] = {
    {"nor", 3, 0xc00, "MTD_NORFLASH", "MTD_CAP_NORFLASH"},
    {"writeable_powerup_lock", 3, 0x2400, "MTD_NORFLASH", "MTD_WRITEABLE | MTD_POWERUP_LOCK"},
    {"nand_caps", 4, 0x400, "MTD_NANDFLASH", "MTD_CAP_NANDFLASH"},
    {"rom", 2, 0, "MTD_ROM", "MTD_CAP_ROM"},
    {"ram", 1, 0x1c00, "MTD_RAM", "MTD_CAP_RAM"},
    {"unknown_bits_only", 7, 0x10000, "MTD_UBIVOLUME", ""},
    {"all_bits", 8, 0x3c00, "MTD_MLCNANDFLASH",
     "MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE | MTD_POWERUP_LOCK"},
    {"type_5", 5, 0x800, "(unknown type - new MTD API maybe?)", "MTD_BIT_WRITEABLE"},
    {"type_255", 255, 0x1000, "(unknown type - new MTD API maybe?)", "MTD_NO_ERASE"},
    {"absent", 0, 0xc00, "MTD_ABSENT", "MTD_CAP_NORFLASH"},
    {"dataflash", 6, 0xc00, "MTD_DATAFLASH", "MTD_CAP_NORFLASH"},
};

class DumpMtdInfo : public MtdHelpers, public testing::WithParamInterface<DumpCase> {};

// Each case re-creates the device at 16777216 bytes, so the size prints with the M unit. oobsize
// stays 0 from the zeroed info record, and no regions are given.
TEST_P(DumpMtdInfo, NamesTypeAndFlags) {
    const DumpCase& c = GetParam();
    Add(c.type, c.flags, 16777216, nullptr, 0);
    auto output = Capture([&] { EXPECT_EQ(dump_mtd_info(fd_), 0); });
    EXPECT_EQ(output.out, std::string("mtd.type = ") + c.type_text +
                              "\nmtd.flags = " + c.flags_text +
                              "\nmtd.size = 16777216 (16M)\nmtd.erasesize = 4096 (4K)"
                              "\nmtd.writesize = 1 \nmtd.oobsize = 0 \nregions = 0\n\n");
}

INSTANTIATE_TEST_SUITE_P(Devices, DumpMtdInfo, testing::ValuesIn(kDumpCases),
                         [](const testing::TestParamInfo<DumpCase>& param) {
                             return std::string(param.param.name);
                         });

// Each region prints its offset in hex (32768 is 0x00008000), its erase size with unit, its block
// count and its index. The printed index follows the region's position in the list.
TEST_F(MtdHelpers, DumpRegions) {
    region_info_user regions[2] = {{0, 4096, 8, 0}, {32768, 8192, 4, 0}};
    Add(3, 0xc00, 65536, regions, 2);
    auto output = Capture([&] { EXPECT_EQ(dump_mtd_info(fd_), 0); });
    EXPECT_EQ(output.out,
              "mtd.type = MTD_NORFLASH\nmtd.flags = MTD_CAP_NORFLASH\nmtd.size = 65536 (64K)"
              "\nmtd.erasesize = 4096 (4K)\nmtd.writesize = 1 \nmtd.oobsize = 0 \nregions = 2\n\n"
              "region[0].offset = 0x00000000\nregion[0].erasesize = 4096 (4K)\n"
              "region[0].numblocks = 8\nregion[0].regionindex = 0\n"
              "region[1].offset = 0x00008000\nregion[1].erasesize = 8192 (8K)\n"
              "region[1].numblocks = 4\nregion[1].regionindex = 1\n");

    // A failing region request ends the dump before any of its lines.
    fakedev_fail(path_.c_str(), MEMGETREGIONINFO, EIO, 1);
    // The first failed request ends the dump with -1 and leaves standard output empty, including
    // the header lines.
    auto failed = Capture([&] { EXPECT_EQ(dump_mtd_info(fd_), -1); });
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "MEMGETREGIONCOUNT: Input/output error\n");
    fakedev_fail(path_.c_str(), MEMGETREGIONCOUNT, EIO, 1);
    EXPECT_EQ(Capture([&] { EXPECT_EQ(dump_mtd_info(fd_), -1); }).err,
              "MEMGETREGIONCOUNT: Input/output error\n");
}

// The device has 1030 regions of 64 bytes each, but only the first MTD_MAX_REGIONS are requested
// and printed. Since region[1023] appears and region[1024] does not, the table holds 1024 entries,
// while the count line still reports 1030.
TEST_F(MtdHelpers, MoreRegionsThanTheTableHolds) {
    std::vector<region_info_user> regions(1030);
    for (size_t i = 0; i < regions.size(); ++i) {
        regions[i] = {static_cast<uint32_t>(i * 64), 64, 1, 0};
    }
    Add(3, 0xc00, 1030 * 64, regions.data(), static_cast<int>(regions.size()));
    auto output = Capture([&] { EXPECT_EQ(dump_mtd_info(fd_), 0); });
    EXPECT_NE(output.out.find("\nregions = 1030\n\n"), std::string::npos);
    EXPECT_NE(output.out.find("region[1023].regionindex = 1023\n"), std::string::npos);
    EXPECT_EQ(output.out.find("region[1024]"), std::string::npos);
    // Counts only the region information requests in the log.
    int requests = 0;
    for (const fakedev_call& call : fakedev_log()) {
        requests += call.request == MEMGETREGIONINFO;
    }
    EXPECT_EQ(requests, MTD_MAX_REGIONS);
}

// The unit is chosen by size and the quotient is truncated: 1536 / 1024 is 1.5 and prints 1K,
// 1048575 is below 1M and prints 1023K, and 4294967295 / 1073741824 is about 3.99 and prints 3G.
// Below 1024 only the number and a blank are printed.
TEST(PrintSizeWithUnit, DividesAndKeepsTheLastLetter) {
    const struct {
        uint32_t size;
        const char* text;
    } cases[] = {{0, "0 "},
                 {1023, "1023 "},
                 {1024, "1024 (1K)"},
                 {1536, "1536 (1K)"},
                 {1048575, "1048575 (1023K)"},
                 {16777216, "16777216 (16M)"},
                 {1073741824, "1073741824 (1G)"},
                 {4294967295u, "4294967295 (3G)"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Capture([&] { print_size_with_unit(c.size); }).out, c.text) << c.size;
    }
}

}  // namespace
