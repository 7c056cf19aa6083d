// Download map and partition table: readers and dumps over images made by the image tool.
#include <gtest/gtest.h>

#include <vector>

#include "installer/dlmap.h"
#include "tests/installer/test_util.h"
#include "tests/support/sandbox.h"

using installer_test::MakeItem;
using installer_test::TempDir;
using ota_image::Image;
using ota_image::MapPart;
using ota_image::MbrPart;
using ota_test::Capture;

namespace {

// Fixture for the map readers. Open puts the image into the global image_handle, which
// ota_get_partition_info and ota_get_mbr_info read from. TearDown calls ResetInstaller after every
// test, so no image stays open into the next one.
class MapReader : public testing::Test {
  protected:
    // Writes the image into the test's temporary folder and opens it. The ASSERT ends the test at
    // once if img_open refuses the file, because every read after it would find no image.
    void Open(const Image& image) {
        path_ = installer_test::WriteImage(dir_, image);
        image_handle = img_open(path_.c_str());
        ASSERT_NE(image_handle, nullptr);
    }
    void TearDown() override { installer_test::ResetInstaller(); }
    TempDir dir_;
    std::string path_;
    // A zeroed buffer of OTA_MAP_BUFFER_SIZE bytes, the size both readers fill.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(OTA_MAP_BUFFER_SIZE, 0);
};

// Both records fill their name and file fields to all 16 characters, so the dump must stop each
// field at 16 without running into the next one. addrhi and lenhi are set to show that the dump
// prints only the low halves.
TEST_F(MapReader, DumpsEveryFieldAtMostSixteenCharacters) {
    MapPart boot = installer_test::Part("boot", "KERNEL_FEX000000");
    boot.verify_file = "VKERNEL_FEX00000";
    boot.addrlo = 0x100000;
    boot.lenlo = 0x300000;
    boot.encrypt = 1;
    boot.verify = 2;
    MapPart full = installer_test::Part("ABCDEFGHIJKLMNOP", "1234567890123456");
    full.addrhi = 7;
    full.addrlo = 8;
    full.lenhi = 9;
    full.lenlo = 10;
    full.verify = 0xffffffffu;
    Open(installer_test::ImageOf({installer_test::MapItem({boot, full})}));
    // A successful read prints only the "try to read" line. item_handle is null afterwards because
    // the reader closes its item before it returns.
    std::string out = Capture([&] { ASSERT_EQ(ota_get_partition_info(buffer_.data()), 0); }).out;
    EXPECT_EQ(out, "try to read item dl map\n");
    EXPECT_EQ(item_handle, nullptr);
    DownloadMap map;
    // The dump works on the decoded struct, not on the raw buffer, so the bytes are decoded first.
    ota_decode_dlmap(buffer_.data(), &map);
    EXPECT_EQ(Capture([&] { __dump_dlmap(&map); }).out,
              "*************DOWNLOAD MAP DUMP************\n"
              "total download part 2d\n"
              "\n"
              "download part[0d] name          :boot\n"
              "download part[0d] download file :KERNEL_FEX000000\n"
              "download part[0d] verify file   :VKERNEL_FEX00000\n"
              "download part[0d] lenlo         :0x300000\n"
              "download part[0d] addrlo        :0x100000\n"
              "download part[0d] encrypt       :0x1\n"
              "download part[0d] verify        :0x2\n"
              "\n"
              "download part[1d] name          :ABCDEFGHIJKLMNOP\n"
              "download part[1d] download file :1234567890123456\n"
              "download part[1d] verify file   :\n"
              "download part[1d] lenlo         :0xa\n"
              "download part[1d] addrlo        :0x8\n"
              "download part[1d] encrypt       :0x0\n"
              "download part[1d] verify        :0xffffffff\n"
              "\n");
}

// With a part count of 0, the dump prints its head, the count line and one blank line, and no
// records.
TEST_F(MapReader, EmptyMapDumpsHeadOnly) {
    Open(installer_test::ImageOf({installer_test::MapItem({})}));
    ASSERT_EQ(ota_get_partition_info(buffer_.data()), 0);
    DownloadMap map;
    ota_decode_dlmap(buffer_.data(), &map);
    EXPECT_EQ(Capture([&] { __dump_dlmap(&map); }).out,
              "*************DOWNLOAD MAP DUMP************\ntotal download part 0d\n\n");
}

// The table item is found by the sub type "1234567890___MBR". Unlike the map reader,
// ota_get_mbr_info prints nothing on success. The dump puts name before classname, the reverse of
// the struct's setup order here.
TEST_F(MapReader, MbrDumpPutsNameBeforeClass) {
    MbrPart rootfs;
    rootfs.name = "rootfs";
    rootfs.classname = "DISK";
    rootfs.addrlo = 0x400000;
    rootfs.lenlo = 0x800000;
    rootfs.user_type = 0x8000;
    rootfs.keydata = 3;
    rootfs.ro = 1;
    Open(installer_test::ImageOf(
        {MakeItem("1234567890___MBR", ota_image::PartitionTableBytes({rootfs}))}));
    ASSERT_EQ(Capture([&] { EXPECT_EQ(ota_get_mbr_info(buffer_.data()), 0); }).out, "");
    PartitionTable table;
    ota_decode_mbr(buffer_.data(), &table);
    EXPECT_EQ(Capture([&] { __dump_mbr(&table); }).out,
              "*************MBR DUMP***************\n"
              "total mbr part 1d\n"
              "\n"
              "part[0d] name      :rootfs\n"
              "part[0d] classname :DISK\n"
              "part[0d] addrlo    :0x400000\n"
              "part[0d] lenlo     :0x800000\n"
              "part[0d] user_type :0x8000\n"
              "part[0d] keydata   :0x3\n"
              "part[0d] ro        :0x1\n"
              "\n");
}

// One size case. mbr selects the partition table reader and its item. part_count, when set, is
// written into the head in place of the real count. result is the reader's return value, and out
// is its whole standard output.
struct SizeCase {
    const char* name;
    bool mbr;
    size_t size;  // item size (the map padded with zeros)
    std::optional<uint32_t> part_count;
    int result;
    const char* out;
};

// Boundaries traced: a 16384-byte item fills the buffer exactly, while 16385 is refused with the
// buffer line. The map takes up to 227 parts and the table up to 127, so 228 and 128 are refused
// even though the item itself is only 1024 bytes. A count of 0xffffffff is refused like any other
// count above the limit.
const SizeCase kSizeCases[] = {
    {"map_16384", false, 16384, {}, 0, "try to read item dl map\n"},
    {"map_16385",
     false,
     16385,
     {},
     -1,
     "try to read item dl map\nvelto flasko error : buffer is smaller than data size\n"
     "error : read dl map failed\n"},
    {"map_227_parts", false, 1024, 227, 0, "try to read item dl map\n"},
    {"map_228_parts", false, 1024, 228, -1,
     "try to read item dl map\nerror : read dl map failed\n"},
    {"map_count_huge", false, 1024, 0xffffffffu, -1,
     "try to read item dl map\nerror : read dl map failed\n"},
    {"mbr_16385",
     true,
     16385,
     {},
     -1,
     "velto flasko error : buffer is smaller than data size\nerror : read mbr failed\n"},
    {"mbr_127_parts", true, 1024, 127, 0, ""},
    {"mbr_128_parts", true, 1024, 128, -1, "error : read mbr failed\n"},
};

class MapItemSize : public MapReader, public testing::WithParamInterface<SizeCase> {};

TEST_P(MapItemSize, ReadsWhatTheBufferHolds) {
    const SizeCase& c = GetParam();
    // Builds a head with no records and the case's count, then pads it with zeros to the case's
    // item size.
    std::vector<uint8_t> bytes = c.mbr ? ota_image::PartitionTableBytes({}, c.part_count)
                                       : ota_image::DownloadMapBytes({}, c.part_count);
    bytes.resize(c.size, 0);
    Open(installer_test::ImageOf(
        {MakeItem(c.mbr ? "1234567890___MBR" : "1234567890DLINFO", bytes)}));
    // A guard zone behind the 16384 bytes shows any write past the buffer.
    std::vector<uint8_t> buf(OTA_MAP_BUFFER_SIZE + 1024, 0);
    int result = 0;
    auto output = Capture([&] {
        // Both readers share one signature, so a single call site covers both tables.
        result = c.mbr ? ota_get_mbr_info(buf.data()) : ota_get_partition_info(buf.data());
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output.out, c.out);
    // Every outcome, success or refusal, leaves item_handle null again.
    EXPECT_EQ(item_handle, nullptr);
    for (size_t i = OTA_MAP_BUFFER_SIZE; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0) << "written past the buffer at " << i;
    }
}

// Each test is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Items, MapItemSize, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase>& param) {
                             return std::string(param.param.name);
                         });

// The head says twenty records, but the item carries only 1000 bytes, so the count and the data
// disagree.
TEST_F(MapReader, ShortMapLeavesTheRestZero) {
    std::vector<MapPart> parts(20, installer_test::Part("boot", "KERNEL_FEX000000"));
    std::vector<uint8_t> bytes = ota_image::DownloadMapBytes(parts);
    bytes.resize(1000);  // 13 whole records and a bit of the 14th
    Open(installer_test::ImageOf({MakeItem("1234567890DLINFO", bytes)}));
    std::vector<uint8_t> buf(OTA_MAP_BUFFER_SIZE, 0);
    ASSERT_EQ(ota_get_partition_info(buf.data()), 0);
    // The reader reads 1024 bytes, which is 1000 rounded up to a whole 1024-byte unit. Everything
    // after those bytes stays as it was.
    for (size_t i = 1024; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0) << i;
    }
    DownloadMap map;
    ota_decode_dlmap(buf.data(), &map);
    // The count comes from the head, not from the bytes present, so it still reads 20 although far
    // fewer records arrived.
    EXPECT_EQ(map.part_count, 20u);
    // Record 12, the thirteenth, lies wholly inside the 1000 bytes, so its name survived.
    EXPECT_STREQ(map.parts[12].name, "boot");
    EXPECT_EQ(map.parts[14].name[0], '\0');  // wholly beyond the bytes read
}

// Without an open image, both readers return -1 and print nothing. With an image that lacks both
// items, each reader prints the not-found line with main type 12345678 and its own sub type.
TEST(MapReaderState, NoImageOrNoItem) {
    std::vector<uint8_t> buf(OTA_MAP_BUFFER_SIZE, 0);
    ASSERT_EQ(image_handle, nullptr);
    auto none = Capture([&] {
        EXPECT_EQ(ota_get_partition_info(buf.data()), -1);
        EXPECT_EQ(ota_get_mbr_info(buf.data()), -1);
    });
    EXPECT_EQ(none.out, "");

    TempDir dir;
    std::string path = installer_test::WriteImage(
        dir, installer_test::ImageOf({MakeItem("SOMETHINGELSE000", {1, 2, 3})}));
    image_handle = img_open(path.c_str());
    ASSERT_NE(image_handle, nullptr);
    auto missing = Capture([&] {
        EXPECT_EQ(ota_get_partition_info(buf.data()), -1);
        EXPECT_EQ(ota_get_mbr_info(buf.data()), -1);
    });
    EXPECT_EQ(missing.out,
              "velto flasko error : cannot find item 12345678 1234567890DLINFO\n"
              "velto flasko error : cannot find item 12345678 1234567890___MBR\n");
    EXPECT_EQ(item_handle, nullptr);
    // A plain TEST has no TearDown, so the installer state and image_handle are reset here by
    // hand.
    installer_test::ResetInstaller();
}

}  // namespace
