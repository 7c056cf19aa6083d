// Firmware image reader: opening, lookup and reads over images made by the image tool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "installer/image.h"
#include "tests/installer/test_util.h"
#include "tests/support/sandbox.h"

using installer_test::MakeItem;
using installer_test::TempDir;
using ota_image::Image;
using ota_image::Pattern;
using ota_test::Capture;

namespace {

// The base image of most tests: items A, B and C of 100, 2000 and 3000 bytes. Their data is filled
// by Pattern with seeds 1, 2 and 3, so a read from the wrong item shows up as a mismatch.
Image ThreeItems() {
    Image image;
    image.items = {MakeItem("AAAAAAAAAAAAAAAA", Pattern(100, 1)),
                   MakeItem("BBBBBBBBBBBBBBBB", Pattern(2000, 2)),
                   MakeItem("CCCCCCCCCCCCCCCC", Pattern(3000, 3))};
    return image;
}

// One broken image. make builds it from ThreeItems, and out is the single line img_open must print
// before it gives up.
struct OpenCase {
    const char* name;
    Image (*make)();
    const char* out;
};

// The header takes 1024 bytes and each item record another 1024; the truncation points below
// follow that layout.
const OpenCase kOpenCases[] = {
    {"short_header",
     [] {
         Image i = ThreeItems();
         // One byte short of the 1024-byte header.
         i.truncate = 1023;
         return i;
     },
     "velto flasko error: read iamge head fail\n"},
    {"lower_case_magic",
     [] {
         Image i = ThreeItems();
         // The magic is compared letter case for letter case, so the lower-case form is refused.
         i.magic = "imagewty";
         return i;
     },
     "velto flasko error: iamge magic is bad\n"},
    {"item_count_zero",
     [] {
         Image i = ThreeItems();
         // An empty item table is refused with the table read line, not accepted as an image with
         // no items.
         i.item_count = 0;
         return i;
     },
     "velto flasko error: read iamge item table fail\n"},
    {"file_ends_in_third_record",
     [] {
         Image i = ThreeItems();
         // 1024 header bytes, two whole 1024-byte records and only 100 bytes of the third record.
         i.truncate = 1024 + 2 * 1024 + 100;
         return i;
     },
     "velto flasko error: read iamge item table fail\n"},
    {"count_beyond_file",
     [] {
         Image i = ThreeItems();
         i.item_count = 4194303;  // nearly 4 GiB of table in a small file
         return i;
     },
     "velto flasko error: read iamge item table fail\n"},
    {"table_of_4_gib",
     [] {
         Image i = ThreeItems();
         // 4194304 records of 1024 bytes make exactly 2^32 bytes of table, one record more than
         // the case above. The reader refuses this one at allocation instead of at the read.
         i.item_count = 4194304;
         return i;
     },
     "velto flasko error: fail to malloc memory for item table\n"},
    {"count_wraps_32_bits",
     [] {
         Image i = ThreeItems();
         i.item_count = 0xffffffffu;
         return i;
     },
     "velto flasko error: fail to malloc memory for item table\n"},
};

class ImageOpenFailure : public testing::TestWithParam<OpenCase> {};

// After any refused open, the handle is null, img_file_hd is cleared and a good image opens next.
// A failure therefore leaves neither the file nor the table behind.
TEST_P(ImageOpenFailure, WritesItsLineAndLeavesNothingOpen) {
    TempDir dir;
    std::string path = installer_test::WriteImage(dir, GetParam().make());
    ImageHandle* handle = nullptr;
    auto output = Capture([&] { handle = img_open(path.c_str()); });
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(output.out, GetParam().out);
    // img_file_hd is the reader's global file handle. A value left here would make the next
    // img_open fail, just like a second open.
    EXPECT_EQ(img_file_hd, nullptr);
    // Nothing is left behind: a good image opens next.
    std::string good = installer_test::WriteImage(dir, ThreeItems(), "good.img");
    handle = img_open(good.c_str());
    ASSERT_NE(handle, nullptr);
    img_close(handle);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageOpenFailure, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& param) {
                             return std::string(param.param.name);
                         });

// A missing file and a second open while one image is already open print the same line.
TEST(ImageOpen, MissingFileAndSecondOpen) {
    TempDir dir;
    auto missing = Capture([&] { EXPECT_EQ(img_open(dir.file("none.img").c_str()), nullptr); });
    EXPECT_EQ(missing.out, "velto flasko error: unable to open firmware file\n");

    std::string path = installer_test::WriteImage(dir, ThreeItems());
    ImageHandle* first = img_open(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->item_count, 3u);
    // One image at a time: a second open is refused and the first keeps working.
    auto second = Capture([&] { EXPECT_EQ(img_open(path.c_str()), nullptr); });
    EXPECT_EQ(second.out, "velto flasko error: unable to open firmware file\n");
    ImageItemHandle* item = img_open_item(first, "12345678", "CCCCCCCCCCCCCCCC");
    ASSERT_NE(item, nullptr);
    // 3072 is 3000 rounded up to whole 1024-byte units, the length img_read_item reads and
    // returns. Only the first 3000 bytes are the item's own.
    std::vector<uint8_t> buf(3072);
    EXPECT_EQ(img_read_item(first, item, buf.data(), 3072), 3072u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3000), Pattern(3000, 3));
    img_close_item(first, item);
    img_close(first);
    // Closing the image clears the global file handle, so another image can be opened afterwards.
    EXPECT_EQ(img_file_hd, nullptr);
}

// An open image of the given items, closed at the end of the test.
class OpenImage : public testing::Test {
  protected:
    // The handle stays null when img_open fails, so TearDown closes only an image that actually
    // opened.
    void Open(const Image& image) {
        path_ = installer_test::WriteImage(dir_, image);
        handle_ = img_open(path_.c_str());
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            img_close(handle_);
        }
    }
    TempDir dir_;
    std::string path_;
    ImageHandle* handle_ = nullptr;
};

// A fourth record repeats B's sub type with other data, and the header's image size field is set
// above 32 bits.
TEST_F(OpenImage, LookupBySubTypeOnly) {
    Image image = ThreeItems();
    image.items.push_back(MakeItem("BBBBBBBBBBBBBBBB", Pattern(10, 9)));  // duplicate, index 3
    image.image_size = 0x123456789ull;
    Open(image);
    // img_get_size returns the header's size field whole, all of 0x123456789 and not just its low
    // 32 bits.
    EXPECT_EQ(img_get_size(handle_), 0x123456789ll);

    ImageItemHandle* dup = img_open_item(handle_, "whatever", "BBBBBBBBBBBBBBBB");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->index, 1);  // the lower index wins
    // 2000 is B's size, not the 10 bytes of the duplicate, which confirms that index 1 is the
    // first B.
    EXPECT_EQ(img_get_item_original_size(handle_, dup), 2000u);
    EXPECT_EQ(img_close_item(handle_, dup), 0);

    // The main type is only used in the not-found line: main type first, then sub type.
    auto missing = Capture(
        [&] { EXPECT_EQ(img_open_item(handle_, "RFSFAT16", "1234567890DLINFO"), nullptr); });
    EXPECT_EQ(missing.out, "velto flasko error : cannot find item RFSFAT16 1234567890DLINFO\n");

    // All 16 bytes take part: a prefix does not match.
    char prefix[16] = {'A', 'A', 'A', 'A'};
    // The array is zero after its four letters, so the 16-byte compare fails. The not-found line
    // prints the sub type as text, stopping at the first zero.
    auto quiet = Capture([&] { EXPECT_EQ(img_open_item(handle_, "12345678", prefix), nullptr); });
    EXPECT_EQ(quiet.out, "velto flasko error : cannot find item 12345678 AAAA\n");
    // A null sub type or a null image gives null; the output of these calls is not checked.
    EXPECT_EQ(img_open_item(handle_, "12345678", nullptr), nullptr);
    EXPECT_EQ(img_open_item(nullptr, "12345678", "AAAAAAAAAAAAAAAA"), nullptr);
}

// One read case. data_size bytes of Pattern seed 42 form the item's data, and original_size is
// what its record claims. buffer_size is handed to the reader, and result is the byte count
// expected back, 0 on refusal.
struct ReadCase {
    const char* name;
    uint64_t original_size;
    size_t data_size;                // bytes of the item's data
    std::optional<uint64_t> stored;  // bytes stored in the file (it is the last item)
    std::optional<uint64_t> offset;  // explicit data offset
    uint32_t buffer_size;
    uint32_t result;
    const char* out;
};

// Reads round the original size up to whole 1024-byte units. 1000 needs 1024, so a 1000-byte
// buffer is refused and a 1024-byte one gets 1024. 0xfffffc01 plus 1023 is 2^32, which is 0 in 32
// bits, and it fails like size 0. A last item with only 1500 stored bytes cannot yield 2048 bytes,
// while 2048 stored bytes can. Offsets past the file's end or at 2 GiB are refused.
const ReadCase kReadCases[] = {
    {"size_1000_buffer_1000",
     1000,
     1000,
     {},
     {},
     1000,
     0,
     "velto flasko error : buffer is smaller than data size\n"},
    {"size_1000_buffer_1024", 1000, 1000, {}, {}, 1024, 1024, ""},
    {"size_2048_buffer_2048", 2048, 2048, {}, {}, 2048, 2048, ""},
    {"size_0", 0, 0, {}, {}, 4096, 0, "velto flasko error : read item data failed\n"},
    {"size_4_gib",
     4294967296ull,
     16,
     {},
     {},
     0xffffffffu,
     0,
     "velto flasko error : the item too big\n"},
    {"rounding_wraps_to_0",
     0xfffffc01ull,
     16,
     {},
     {},
     0xffffffffu,
     0,
     "velto flasko error : read item data failed\n"},
    {"last_1500_bytes_of_file",
     1500,
     1500,
     1500,
     {},
     4096,
     0,
     "velto flasko error : read item data failed\n"},
    {"last_1500_bytes_and_548_more", 1500, 1500, 2048, {}, 4096, 2048, ""},
    {"data_past_end", 1024, 1024, 0, 0x100000, 4096, 0,
     "velto flasko error : read item data failed\n"},
    {"data_at_2_gib", 1024, 1024, 0, 0x80000000ull, 4096, 0,
     "velto flasko error : read item data failed\n"},
};

// Runs each read case against its own freshly opened image.
class ItemRead : public OpenImage, public testing::WithParamInterface<ReadCase> {};

TEST_P(ItemRead, ReadsRoundedLengthOrFails) {
    const ReadCase& c = GetParam();
    Image image = ThreeItems();
    // The item goes last in the file, so stored can cut its data short at the file's end.
    ota_image::Item item = MakeItem("TESTITEM00000000", Pattern(c.data_size, 42));
    item.original_size = c.original_size;
    item.stored = c.stored;
    item.data_offset = c.offset;
    image.items.push_back(item);
    Open(image);
    ImageItemHandle* h = img_open_item(handle_, "12345678", "TESTITEM00000000");
    ASSERT_NE(h, nullptr);
    // A guard zone behind the buffer shows any write past buffer_size.
    uint32_t room = c.buffer_size < 65536 ? c.buffer_size : 65536;
    // 64 guard bytes of 0xEE follow the room.
    std::vector<uint8_t> buf(room + 64, 0xEE);
    uint32_t got = 0;
    auto output = Capture([&] { got = img_read_item(handle_, h, buf.data(), room); });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(output.out, c.out);
    for (size_t i = room; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
    }
    // On success, the returned bytes are the item's data followed by zeros up to the rounded
    // length.
    if (c.result != 0) {
        std::vector<uint8_t> want = Pattern(c.data_size, 42);
        want.resize(c.result, 0);  // the padding up to the read length is zero in the file
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.result), want);
    }
    // The check without reading agrees with the read, line for line.
    int checked = 0;
    auto check = Capture([&] { checked = img_check_item_read(handle_, h, room); });
    // 0 where the read returned bytes, -1 where it was refused.
    EXPECT_EQ(checked, c.result != 0 ? 0 : -1);
    EXPECT_EQ(check.out, output.out);
    img_close_item(handle_, h);
}

INSTANTIATE_TEST_SUITE_P(Items, ItemRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param) {
                             return std::string(param.param.name);
                         });

// Two records with no stored data, one at data offset 512 and one at 511, used only to read back
// their start sectors.
TEST_F(OpenImage, ReadAtAndStartSector) {
    Image image = ThreeItems();
    ota_image::Item at512 = MakeItem("SECTOR1000000000", Pattern(8, 5));
    at512.data_offset = 512;
    at512.stored = 0;
    ota_image::Item at511 = at512;
    at511.sub_type = "SECTOR0000000000";
    at511.data_offset = 511;
    image.items.push_back(at512);
    image.items.push_back(at511);
    Open(image);
    ImageItemHandle* s1 = img_open_item(handle_, "12345678", "SECTOR1000000000");
    ImageItemHandle* s0 = img_open_item(handle_, "12345678", "SECTOR0000000000");
    // Sectors are 512 bytes and the start sector rounds down: 512 is sector 1, and 511 is still
    // sector 0.
    EXPECT_EQ(img_get_item_start_sector(handle_, s1), 1);
    EXPECT_EQ(img_get_item_start_sector(handle_, s0), 0);
    img_close_item(handle_, s1);
    img_close_item(handle_, s0);

    ImageItemHandle* c = img_open_item(handle_, "12345678", "CCCCCCCCCCCCCCCC");
    std::vector<uint8_t> want = Pattern(3000, 3);
    uint8_t buf[100];
    // 100 bytes at offset 2500 inside C are the pattern's bytes 2500 to 2599, with no rounding to
    // 1024 for this call.
    EXPECT_EQ(img_read_item_at(handle_, c, buf, 100, 2500), 100u);
    EXPECT_EQ(memcmp(buf, want.data() + 2500, 100), 0);
    // A zero length is refused with the read line rather than returning 0 quietly.
    auto zero = Capture([&] { EXPECT_EQ(img_read_item_at(handle_, c, buf, 0, 0), 0u); });
    EXPECT_EQ(zero.out, "velto flasko error : read item data failed\n");
    // A negative offset, which would land before the item's data, is refused with the same line.
    auto before =
        Capture([&] { EXPECT_EQ(img_read_item_at(handle_, c, buf, 10, -0x7fffffff), 0u); });
    EXPECT_EQ(before.out, "velto flasko error : read item data failed\n");
    img_close_item(handle_, c);
}

// One position case. The record's data_offset is built from a high and a low half, and at is the
// offset passed to img_read_item_at.
struct PositionCase {
    const char* name;
    uint32_t high;                // high 32 bits of data_offset
    std::optional<uint32_t> low;  // low 32 bits; default: where item C's data lies
    int32_t at;                   // offset into the item for img_read_item_at
    bool reads;                   // item C's data; else refused
};

// Only the low 32 bits count, and only while they stay below 2 GiB. Any high half combined with
// C's low offset reads C. A low half of 0x80000000 or more is refused whatever the high half
// holds.
const PositionCase kPositionCases[] = {
    {"high_part_1", 1, {}, 2500, true},
    {"high_bits_all", 0xffffffffu, {}, 2500, true},
    {"near_2_pow_63_low_part_valid", 0x7fffffffu, {}, 2500, true},
    {"low_part_at_2_gib", 1, 0x80000000u, 0, false},
    {"low_part_last_byte", 0, 0xffffffffu, 0, false},
    {"near_2_pow_63_with_largest_offset", 0x7fffffffu, 0xfffffff0u, 0x7fffffff, false},
    {"all_bits", 0xffffffffu, 0xffffffffu, 0x7fffffff, false},
};

class DataPosition : public OpenImage, public testing::WithParamInterface<PositionCase> {};

// A second record of item C's size whose data_offset is the case's: both reads either give
// C's data or are refused with the read line.
TEST_P(DataPosition, IsTheLow32BitsBelow2Gib) {
    const PositionCase& c = GetParam();
    Image image = ThreeItems();
    ota_image::Item alias = MakeItem("ALIAS00000000000", {});
    alias.original_size = 3000;
    alias.data_offset = 0;
    alias.stored = 0;
    image.items.push_back(alias);
    // ItemOffsets gives each item's data offset as the writer placed it; index 2 is C.
    uint64_t c_at = ota_image::ItemOffsets(image)[2];
    // The high half goes above bit 32, and the low half is the case's value or C's own offset.
    image.items.back().data_offset = uint64_t{c.high} << 32 | c.low.value_or(uint32_t(c_at));
    Open(image);
    ImageItemHandle* h = img_open_item(handle_, "12345678", "ALIAS00000000000");
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> want = Pattern(3000, 3);
    const std::string refused = "velto flasko error : read item data failed\n";

    std::vector<uint8_t> buf(3072, 0xEE);
    uint32_t got = 0;
    auto whole = Capture([&] { got = img_read_item(handle_, h, buf.data(), 3072); });
    // The whole read asks for 3072 bytes, C's 3000 rounded up.
    EXPECT_EQ(got, c.reads ? 3072u : 0u);
    EXPECT_EQ(whole.out, c.reads ? "" : refused);
    if (c.reads) {
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3000), want);
    }

    uint8_t part[100];
    // The partial read through the same record must agree with the whole read: either C's bytes
    // from at onward, or the same refusal.
    auto at = Capture([&] { got = img_read_item_at(handle_, h, part, 100, c.at); });
    EXPECT_EQ(got, c.reads ? 100u : 0u);
    EXPECT_EQ(at.out, c.reads ? "" : refused);
    if (c.reads) {
        EXPECT_EQ(memcmp(part, want.data() + c.at, 100), 0);
    }
    img_close_item(handle_, h);
}

INSTANTIATE_TEST_SUITE_P(Offsets, DataPosition, testing::ValuesIn(kPositionCases),
                         [](const testing::TestParamInfo<PositionCase>& param) {
                             return std::string(param.param.name);
                         });

// Each entry calls one function with a null or out-of-range handle. It expects that function's
// failure value and a single error line.
TEST_F(OpenImage, NullHandles) {
    Open(ThreeItems());
    uint8_t buf[1024];
    struct {
        const char* name;
        std::function<void()> call;
        const char* out;
    } cases[] = {
        {"size of null item", [&] { EXPECT_EQ(img_get_item_original_size(handle_, nullptr), 0u); },
         "velto flasko error : item is NULL\n"},
        {"sector of null item", [&] { EXPECT_EQ(img_get_item_start_sector(handle_, nullptr), 0); },
         "velto flasko error : item is NULL\n"},
        {"read null item", [&] { EXPECT_EQ(img_read_item(handle_, nullptr, buf, 1024), 0u); },
         "velto flasko error : item is NULL\n"},
        {"read_at null item",
         [&] { EXPECT_EQ(img_read_item_at(handle_, nullptr, buf, 10, 0), 0u); },
         "velto flasko error : item is NULL\n"},
        {"read with null image",
         [&] {
             // The item's first field is its index, 0 here, so this call is refused for the null
             // image alone.
             ImageItemHandle item = {0};
             EXPECT_EQ(img_read_item(nullptr, &item, buf, 1024), 0u);
         },
         "velto flasko error : hImage is NULL\n"},
        {"item index outside the table",
         [&] {
             // Index 7 lies past the three records and is refused with the same line as a null
             // item.
             ImageItemHandle item = {7};
             EXPECT_EQ(img_read_item(handle_, &item, buf, 1024), 0u);
         },
         "velto flasko error : item is NULL\n"},
        {"check null item", [&] { EXPECT_EQ(img_check_item_read(handle_, nullptr, 1024), -1); },
         "velto flasko error : item is NULL\n"},
        {"close null item", [&] { EXPECT_EQ(img_close_item(handle_, nullptr), -1); },
         "velto flasko error : item is null when close it\n"},
        {"size of null image", [&] { EXPECT_EQ(img_get_size(nullptr), -1); },
         "velto flasko error : hImage is NULL\n"},
        {"close null image", [&] { img_close(nullptr); },
         "velto flasko error : imghead is null when close it\n"},
    };
    // Each call's output is captured separately, so a line from one case cannot pass for another.
    for (const auto& c : cases) {
        EXPECT_EQ(Capture(c.call).out, c.out) << c.name;
    }
    EXPECT_NE(img_file_hd, nullptr);  // closing a null image closed nothing
}

}  // namespace
