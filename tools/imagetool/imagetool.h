// Writes firmware images ("IMAGEWTY" header, item table, items, download map and partition-table
// items) for tests and the demo, from a C++ description or from a text description. It writes
// well-formed and deliberately malformed images alike: every header and record field can be
// overridden.
#ifndef TOOLS_IMAGETOOL_IMAGETOOL_H
#define TOOLS_IMAGETOOL_IMAGETOOL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ota_image {

struct Item {
    std::string main_type = "12345678";
    std::string sub_type;                   // at most 16 bytes, zero-padded in the record
    std::vector<uint8_t> data;              // the item's bytes
    std::optional<uint64_t> original_size;  // record field; default data.size()
    std::optional<uint64_t> data_offset;    // record field and where data goes; default: packed
    // Bytes stored at data_offset: default data.size() rounded up to 1024 (zero padding).
    std::optional<uint64_t> stored;
};

struct MapPart {
    std::string name;           // "boot", "rootfs", ...
    std::string download_file;  // sub type of the item with the data
    std::string verify_file;
    uint32_t addrhi = 0, addrlo = 0, lenhi = 0, lenlo = 0, encrypt = 0, verify = 0;
};

struct MbrPart {
    std::string name, classname;
    uint32_t addrhi = 0, addrlo = 0, lenhi = 0, lenlo = 0, user_type = 0, keydata = 0, ro = 0;
};

struct Image {
    std::vector<Item> items;
    std::string magic = "IMAGEWTY";      // first 8 bytes (shorter: zero-padded)
    std::optional<uint32_t> item_count;  // header field; default items.size()
    std::optional<uint64_t> image_size;  // header field; default the file's length
    std::optional<uint64_t> truncate;    // cut (or extend) the file to this length
};

// Deterministic bytes from a seed; the same seed gives the same bytes.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);
// A download-map item (32-byte head, 72-byte records); part_count defaults to parts.size().
std::vector<uint8_t> DownloadMapBytes(const std::vector<MapPart>& parts,
                                      std::optional<uint32_t> part_count = std::nullopt);
// A partition-table item (32-byte head, 128-byte records).
std::vector<uint8_t> PartitionTableBytes(const std::vector<MbrPart>& parts,
                                         std::optional<uint32_t> part_count = std::nullopt);

// Where each item's data lands (its data_offset) once the image is laid out.
std::vector<uint64_t> ItemOffsets(const Image& image);
// Writes the image file; false with a reason on error.
bool WriteImage(const Image& image, const std::string& path, std::string* error);

// The text description (see README.md). Relative file= paths are taken from base_dir.
bool ParseDescription(const std::string& text, const std::string& base_dir, Image* out,
                      std::string* error);
bool LoadDescription(const std::string& path, Image* out, std::string* error);

}  // namespace ota_image

#endif
