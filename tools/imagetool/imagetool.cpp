// Firmware image writer and its text description.
#include "tools/imagetool/imagetool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ota_image {
namespace {

// The layout unit: the image header and each item record take one unit, and item data is placed at
// multiples of it.
const uint64_t kUnit = 1024;

// Rounds up to a multiple of kUnit: 1500 gives 2048, 1024 stays 1024, 0 stays 0.
uint64_t RoundUp(uint64_t n) {
    return (n + kUnit - 1) / kUnit * kUnit;
}

// Stores the value little-endian: 0x11223344 becomes the bytes 44 33 22 11.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Writes the low 32 bits first, then the high ones, giving an 8-byte little-endian value.
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A text field: at most `size` bytes, the rest zero.
void PutText(uint8_t* p, const std::string& s, size_t size) {
    // The rest stays zero only because every buffer written here is zero-initialized; a string of
    // exactly size bytes gets no terminator.
    memcpy(p, s.data(), s.size() < size ? s.size() : size);
}

// Each chunk goes to an explicit offset, and short writes are retried from where they stopped; a
// return of 0 counts as a failure, so the loop cannot spin forever.
bool WriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The bytes an item takes in the image: the explicit stored value when one is given, whether it is
// smaller or larger than the data, else the data rounded up to kUnit.
uint64_t StoredBytes(const Item& item) {
    return item.stored ? *item.stored : RoundUp(item.data.size());
}

}  // namespace

// Deterministic pseudo-random bytes. The seed is mixed by a multiply-add into a 32-bit xorshift
// state, which must not be zero or it would stay zero. Each byte is the top byte of the next
// state, so the same size and seed always give the same bytes.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    if (x == 0) {
        x = 1;
    }
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Download map: a 32-byte header with the part count at byte 16, then one 72-byte record per part.
// part_count replaces the stored count, so it can disagree with the number of records.
std::vector<uint8_t> DownloadMapBytes(const std::vector<MapPart>& parts,
                                      std::optional<uint32_t> part_count) {
    std::vector<uint8_t> out(32 + parts.size() * 72);
    Put32(&out[16], part_count ? *part_count : static_cast<uint32_t>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const MapPart& p = parts[i];
        // Record layout: name, address high and low, length high and low, the download and verify
        // file names, then the encrypt and verify words.
        uint8_t* r = &out[32 + i * 72];
        PutText(r, p.name, 16);
        Put32(r + 16, p.addrhi);
        Put32(r + 20, p.addrlo);
        Put32(r + 24, p.lenhi);
        Put32(r + 28, p.lenlo);
        PutText(r + 32, p.download_file, 16);
        PutText(r + 48, p.verify_file, 16);
        Put32(r + 64, p.encrypt);
        Put32(r + 68, p.verify);
    }
    return out;
}

// Partition table: a 32-byte header with the count at byte 24, then one 128-byte record per entry
// whose bytes from 60 on stay zero; part_count replaces the count as in the map.
std::vector<uint8_t> PartitionTableBytes(const std::vector<MbrPart>& parts,
                                         std::optional<uint32_t> part_count) {
    std::vector<uint8_t> out(32 + parts.size() * 128);
    Put32(&out[24], part_count ? *part_count : static_cast<uint32_t>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const MbrPart& p = parts[i];
        uint8_t* r = &out[32 + i * 128];
        Put32(r, p.addrhi);
        Put32(r + 4, p.addrlo);
        Put32(r + 8, p.lenhi);
        Put32(r + 12, p.lenlo);
        PutText(r + 16, p.classname, 16);
        PutText(r + 32, p.name, 16);
        Put32(r + 48, p.user_type);
        Put32(r + 52, p.keydata);
        Put32(r + 56, p.ro);
    }
    return out;
}

// Data starts after the header unit and one record unit per item, so with two items the first
// placed item is at 3072. Items with an explicit data_offset keep it and do not move the cursor.
// The others move it by their stored bytes rounded up again, so stored=100 still takes 1024.
std::vector<uint64_t> ItemOffsets(const Image& image) {
    std::vector<uint64_t> offsets;
    uint64_t cursor = kUnit + image.items.size() * kUnit;
    for (const Item& item : image.items) {
        if (item.data_offset) {
            offsets.push_back(*item.data_offset);
        } else {
            offsets.push_back(cursor);
            cursor += RoundUp(StoredBytes(item));
        }
    }
    return offsets;
}

// Lays out the header and item records, writes each item's data at its offset, then sets the exact
// file length.
bool WriteImage(const Image& image, const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = path + ": " + why;
        }
        return false;
    };
    // Sub types are checked before the file is opened, so a rejected image creates no file.
    for (const Item& item : image.items) {
        if (item.sub_type.size() > 16) {
            return fail("sub type longer than 16 bytes: " + item.sub_type);
        }
    }
    std::vector<uint64_t> offsets = ItemOffsets(image);
    // The length is at least the header and reaches the end of every item with stored bytes; an
    // item stored as 0 adds nothing.
    uint64_t length = kUnit + image.items.size() * kUnit;
    for (size_t i = 0; i < image.items.size(); ++i) {
        uint64_t stored = StoredBytes(image.items[i]);
        if (stored > 0 && offsets[i] + stored > length) {
            length = offsets[i] + stored;
        }
    }
    // truncate replaces the computed length outright, so the file is cut or zero-extended to it.
    if (image.truncate) {
        length = *image.truncate;
    }

    std::vector<uint8_t> head(kUnit + image.items.size() * kUnit, 0);
    // A magic longer than 8 bytes is cut to 8, and so is a main type at its record field.
    PutText(&head[0], image.magic, 8);
    // image_size and item_count change only what the header claims; the layout and the length
    // still follow the real items.
    Put64(&head[24], image.image_size ? *image.image_size : length);
    Put32(&head[60],
          image.item_count ? *image.item_count : static_cast<uint32_t>(image.items.size()));
    for (size_t i = 0; i < image.items.size(); ++i) {
        const Item& item = image.items[i];
        uint8_t* r = &head[kUnit + i * kUnit];
        PutText(r, item.main_type, 8);
        PutText(r + 16, item.sub_type, 16);
        // Record fields: main type at 0, sub type at 16, original size at 300 and data offset at
        // 308.
        Put64(r + 300, item.original_size ? *item.original_size : item.data.size());
        Put64(r + 308, offsets[i]);
    }

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(strerror(errno));
    }
    bool ok = WriteAll(fd, head.data(), head.size(), 0);
    for (size_t i = 0; ok && i < image.items.size(); ++i) {
        const Item& item = image.items[i];
        // At most the stored bytes of data are written, so data longer than its stored value is
        // cut.
        uint64_t n = StoredBytes(item);
        if (n > item.data.size()) {
            n = item.data.size();  // the padding beyond the data reads as zero
        }
        ok = WriteAll(fd, item.data.data(), static_cast<size_t>(n), offsets[i]);
    }
    // Sets the exact length: cuts a truncated image, zero-fills the padding of the last item.
    ok = ok && ftruncate(fd, static_cast<off_t>(length)) == 0;
    // errno from a failed write or ftruncate is kept before close can overwrite it.
    int saved = errno;
    // A close error is reported only when every step before it succeeded.
    if (close(fd) != 0 && ok) {
        return fail(strerror(errno));
    }
    return ok ? true : fail(strerror(saved));
}

namespace {

// Minus signs are rejected before strtoull, which would otherwise wrap them to large values. Base
// 0 allows hex and octal. A suffix K, M or G multiplies by 1024, 1024² or 1024³, so 4K gives 4096,
// and a product that would overflow 64 bits fails.
bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) {
        return false;
    }
    uint64_t scale = 1;
    std::string suffix(end);
    if (suffix == "K") {
        scale = 1024;
    } else if (suffix == "M") {
        scale = 1024 * 1024;
    } else if (suffix == "G") {
        scale = 1024ull * 1024 * 1024;
    } else if (!suffix.empty()) {
        return false;
    }
    if (v > UINT64_MAX / scale) {
        return false;
    }
    *out = v * scale;
    return true;
}

// Reads the whole file; it fails only when the file cannot be opened or a read fails hard.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// One line's words: the keyword, positional words, and key=value options.
struct Line {
    std::string keyword;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
};

}  // namespace

// Parses the description line by line into an Image. out is written only when every line parsed,
// and error names the line counted from 1, blank and comment lines included.
bool ParseDescription(const std::string& text, const std::string& base_dir, Image* out,
                      std::string* error) {
    Image image;
    // Pending generated items: index into image.items, with its parts.
    struct Table {
        // An index rather than a pointer into image.items, which keeps growing while the lines are
        // parsed.
        size_t item = 0;
        bool mbr = false;
        std::optional<uint32_t> part_count;
        std::optional<uint64_t> size;
        std::vector<MapPart> map_parts;
        std::vector<MbrPart> mbr_parts;
    };
    // Map and mbr contents are built only after the last line, since their part and entry lines
    // come after them.
    std::vector<Table> tables;
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = "line " + std::to_string(number) + ": " + why;
        }
        return false;
    };
    while (std::getline(lines, raw)) {
        ++number;
        // Everything from # to the end of the line is a comment.
        size_t hash = raw.find('#');
        if (hash != std::string::npos) {
            raw.erase(hash);
        }
        std::istringstream words(raw);
        Line line;
        // Blank lines and lines that held only a comment are skipped.
        if (!(words >> line.keyword)) {
            continue;
        }
        std::string w;
        while (words >> w) {
            // A word with = is an option split at its first =, so a=b=c gives key a and value b=c.
            size_t eq = w.find('=');
            if (eq == std::string::npos) {
                line.words.push_back(w);
            } else {
                line.options.emplace_back(w.substr(0, eq), w.substr(eq + 1));
            }
        }
        const std::string& k = line.keyword;
        auto num = [&](const std::string& value, uint64_t* v) { return ParseNumber(value, v); };
        auto num32 = [&](const std::string& value, uint32_t* v) {
            uint64_t n = 0;
            if (!ParseNumber(value, &n) || n > UINT32_MAX) {
                return false;
            }
            *v = static_cast<uint32_t>(n);
            return true;
        };

        // Image-wide settings; a repeated line overwrites the earlier value.
        if (k == "magic" || k == "item_count" || k == "image_size" || k == "truncate") {
            if (line.words.size() != 1 || !line.options.empty()) {
                return fail(k + " takes one value");
            }
            const std::string& v = line.words[0];
            uint64_t n = 0;
            if (k == "magic") {
                image.magic = v;
            } else if (!num(v, &n) || (k == "item_count" && n > UINT32_MAX)) {
                return fail("bad number: " + v);
            } else if (k == "item_count") {
                image.item_count = static_cast<uint32_t>(n);
            } else if (k == "image_size") {
                image.image_size = n;
            } else {
                image.truncate = n;
            }
        } else if (k == "item" || k == "map" || k == "mbr") {
            Item item;
            Table table;
            table.mbr = k == "mbr";
            if (k == "item") {
                if (line.words.size() != 1) {
                    return fail("item needs one sub type");
                }
                item.sub_type = line.words[0];
            } else {
                if (line.words.size() > 1) {
                    return fail(k + " takes at most one sub type");
                }
                // map and mbr get a default sub type when the line gives none.
                item.sub_type = line.words.empty()
                                    ? (k == "map" ? "1234567890DLINFO" : "1234567890___MBR")
                                    : line.words[0];
            }
            if (item.sub_type.size() > 16) {
                return fail("sub type longer than 16 bytes: " + item.sub_type);
            }
            std::optional<uint64_t> size;
            std::string content = "zero";
            std::string file;
            // Options are checked in this order: the text options, then part_count for map and
            // mbr, then every other value must be a number before its key is looked at. An unknown
            // key with a text value is therefore reported as a bad option.
            for (const auto& [key, value] : line.options) {
                uint64_t n = 0;
                if (key == "main") {
                    item.main_type = value;
                } else if (key == "content") {
                    content = value;
                } else if (key == "file") {
                    file = value;
                } else if (key == "part_count" && k != "item") {
                    uint32_t c = 0;
                    if (!num32(value, &c)) {
                        return fail("bad number: " + value);
                    }
                    table.part_count = c;
                } else if (!num(value, &n)) {
                    return fail("bad option: " + key + "=" + value);
                } else if (key == "size") {
                    size = n;
                } else if (key == "original_size") {
                    item.original_size = n;
                } else if (key == "offset") {
                    item.data_offset = n;
                } else if (key == "stored") {
                    item.stored = n;
                } else {
                    return fail("unknown option: " + key);
                }
            }
            // For map and mbr lines, content and file are parsed but not used.
            if (k == "item") {
                if (!file.empty()) {
                    // Relative paths are taken from the description's directory.
                    std::string p = file[0] == '/' ? file : base_dir + "/" + file;
                    if (!ReadFile(p, &item.data)) {
                        return fail("cannot read " + p);
                    }
                    // size pads the file's data with zeros or cuts it.
                    if (size) {
                        item.data.resize(static_cast<size_t>(*size), 0);
                    }
                } else {
                    // Generated content is capped at 4 GiB, and without size it is empty. content
                    // is zero, fill:N with N up to 255, or random:SEED through Pattern.
                    if (size && *size > (1ull << 32)) {
                        return fail("size too large for generated content");
                    }
                    size_t n = size ? static_cast<size_t>(*size) : 0;
                    uint64_t v = 0;
                    if (content == "zero") {
                        item.data.assign(n, 0);
                    } else if (content.rfind("fill:", 0) == 0 && num(content.substr(5), &v) &&
                               v <= 255) {
                        item.data.assign(n, static_cast<uint8_t>(v));
                    } else if (content.rfind("random:", 0) == 0 && num(content.substr(7), &v) &&
                               v <= UINT32_MAX) {
                        item.data = Pattern(n, static_cast<uint32_t>(v));
                    } else {
                        return fail("bad content: " + content);
                    }
                }
            } else {
                // The item is added empty for now and gets its bytes after the last line.
                table.item = image.items.size();
                table.size = size;
                tables.push_back(table);
            }
            image.items.push_back(item);
        } else if (k == "part" || k == "entry") {
            // A part attaches to the latest map or mbr line only when that line is a map, and an
            // entry only when it is an mbr; item lines in between do not break the link.
            if (tables.empty() || tables.back().mbr != (k == "entry")) {
                return fail(k +
                            (k == "part" ? " must follow a map line" : " must follow an mbr line"));
            }
            if (line.words.size() != 2) {
                return fail(k + " needs a name and a " +
                            (k == "part" ? "download file" : "class name"));
            }
            for (const std::string& word : line.words) {
                if (word.size() > 16) {
                    return fail("text longer than 16 bytes: " + word);
                }
            }
            // Both records are filled from the two words, and only the one matching the keyword is
            // kept.
            MapPart mp;
            MbrPart ep;
            mp.name = ep.name = line.words[0];
            mp.download_file = ep.classname = line.words[1];
            for (const auto& [key, value] : line.options) {
                uint32_t v = 0;
                // verify_file is the only text option here, and only part lines take it.
                if (key == "verify_file" && k == "part") {
                    if (value.size() > 16) {
                        return fail("text longer than 16 bytes: " + value);
                    }
                    mp.verify_file = value;
                    continue;
                }
                if (!num32(value, &v)) {
                    return fail("bad option: " + key + "=" + value);
                }
                // Each numeric key selects the matching field of the record for this keyword; a
                // key that only the other keyword takes is reported as unknown.
                uint32_t* field = nullptr;
                if (key == "addrhi") {
                    field = k == "part" ? &mp.addrhi : &ep.addrhi;
                } else if (key == "addrlo") {
                    field = k == "part" ? &mp.addrlo : &ep.addrlo;
                } else if (key == "lenhi") {
                    field = k == "part" ? &mp.lenhi : &ep.lenhi;
                } else if (key == "lenlo") {
                    field = k == "part" ? &mp.lenlo : &ep.lenlo;
                } else if (key == "encrypt" && k == "part") {
                    field = &mp.encrypt;
                } else if (key == "verify" && k == "part") {
                    field = &mp.verify;
                } else if (key == "user_type" && k == "entry") {
                    field = &ep.user_type;
                } else if (key == "keydata" && k == "entry") {
                    field = &ep.keydata;
                } else if (key == "ro" && k == "entry") {
                    field = &ep.ro;
                } else {
                    return fail("unknown option: " + key);
                }
                *field = v;
            }
            if (k == "part") {
                tables.back().map_parts.push_back(mp);
            } else {
                tables.back().mbr_parts.push_back(ep);
            }
        } else {
            return fail("unknown keyword: " + k);
        }
    }
    // Builds each table's bytes now that all of its parts are known; size pads them with zeros or
    // cuts them, as it does for items.
    for (const Table& t : tables) {
        std::vector<uint8_t> bytes = t.mbr ? PartitionTableBytes(t.mbr_parts, t.part_count)
                                           : DownloadMapBytes(t.map_parts, t.part_count);
        if (t.size) {
            bytes.resize(static_cast<size_t>(*t.size), 0);
        }
        image.items[t.item].data = bytes;
    }
    *out = image;
    return true;
}

// Reads the file and parses it with the file's directory, or . when the path has no slash, as the
// base for item files; each error is prefixed with the path.
bool LoadDescription(const std::string& path, Image* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) {
            *error = path + ": cannot read";
        }
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string why;
    if (!ParseDescription(text.str(), dir, out, &why)) {
        if (error) {
            *error = path + ": " + why;
        }
        return false;
    }
    return true;
}

}  // namespace ota_image
