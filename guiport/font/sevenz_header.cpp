// 7z header reader: the signature header, the next header (a packed one is unpacked with
// liblzma's raw decoder), the streams and folders of the main streams and the files' first
// entry. Every count is bounded by the bytes left in the header and every size by the file.
#include "guiport/font/sevenz_header.h"

#include <errno.h>
#include <lzma.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "guiport/font/un7z.h"

namespace {

// Property IDs of the 7z header.
enum : uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnPackSize = 0x0C,
    kNumUnPackStream = 0x0D,
    kEmptyStream = 0x0E,
    kName = 0x11,
    kEncodedHeader = 0x17,
};

// Limits of one folder: more coders or streams than this is no archive the unpacker reads.
const uint64_t kMaxFolderCoders = 64;
const uint64_t kMaxCoderStreams = 64;
// Folders and pack streams of one archive: each costs far more memory here than its bytes in
// the header, so their number is bounded too (a font archive has one of each).
const uint64_t kMaxFolders = 1024;
const uint64_t kMaxPackStreams = 1024;

const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

const uint8_t kIdCopy[] = {0x00};
const uint8_t kIdLzma[] = {0x03, 0x01, 0x01};
const uint8_t kIdLzma2[] = {0x21};
const uint8_t kIdBcj[] = {0x03, 0x03, 0x01, 0x03};
const uint8_t kIdBcj2[] = {0x03, 0x03, 0x01, 0x1B};
const uint8_t kIdArm[] = {0x03, 0x03, 0x05, 0x01};

struct Cursor {
    const uint8_t* p;
    size_t left;
};

struct Coder {
    const uint8_t* id = nullptr;
    size_t id_size = 0;
    uint64_t num_in = 1;  // packed side
    uint64_t num_out = 1;
    const uint8_t* props = nullptr;
    size_t props_size = 0;
};

// What is kept of a folder: its size is bounded, so memory grows with the header's bytes only.
struct Folder {
    uint64_t num_coders = 0;
    Coder first_coder;        // the coder of a one-coder folder (a packed header's)
    bool supported = true;    // every coder is an accepted one
    uint64_t max_dict = 0;    // largest dictionary of its LZMA and LZMA2 coders
    uint64_t num_packed = 0;  // pack streams it takes
    uint64_t total_out = 0;
    uint64_t main_out = 0;     // the out stream that no bind pair consumes
    uint64_t unpack_size = 0;  // that stream's size
    bool crc_defined = false;
    uint32_t crc = 0;
    uint64_t num_substreams = 1;
    uint64_t first_substream_size = 0;
};

struct Streams {
    uint64_t pack_pos = 0;
    std::vector<uint64_t> pack_sizes;
    std::vector<Folder> folders;
};

bool same_id(const Coder& c, const uint8_t* id, size_t size) {
    return c.id_size == size && memcmp(c.id, id, size) == 0;
}

bool take(Cursor* c, size_t n, const uint8_t** at) {
    if (n > c->left)
        return false;
    *at = c->p;
    c->p += n;
    c->left -= n;
    return true;
}

bool read_byte(Cursor* c, uint8_t* v) {
    const uint8_t* at;
    if (!take(c, 1, &at))
        return false;
    *v = *at;
    return true;
}

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t le64(const uint8_t* p) {
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

bool read_u32(Cursor* c, uint32_t* v) {
    const uint8_t* at;
    if (!take(c, 4, &at))
        return false;
    *v = le32(at);
    return true;
}

// A 7z number: the high bits of the first byte tell how many bytes follow.
bool read_number(Cursor* c, uint64_t* v) {
    uint8_t first;
    if (!read_byte(c, &first))
        return false;
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; i++) {
        if ((first & mask) == 0) {
            value |= (uint64_t)(first & (mask - 1)) << (8 * i);
            *v = value;
            return true;
        }
        uint8_t next;
        if (!read_byte(c, &next))
            return false;
        value |= (uint64_t)next << (8 * i);
        mask >>= 1;
    }
    *v = value;
    return true;
}

// A count of items that take at least one byte each: no more than the bytes left.
bool read_count(Cursor* c, uint64_t* v) {
    return read_number(c, v) && *v <= c->left;
}

// A size in the header (of a property, of names): no more than the bytes left.
bool read_length(Cursor* c, size_t* v) {
    uint64_t n;
    if (!read_count(c, &n))
        return false;
    *v = (size_t)n;
    return true;
}

bool add_bounded(uint64_t* sum, uint64_t v, uint64_t bound) {
    if (v > bound || *sum > bound - v)
        return false;
    *sum += v;
    return true;
}

// n bits, the first item in the high bit of the first byte.
bool read_bits(Cursor* c, uint64_t n, const uint8_t** bits) {
    return take(c, (size_t)((n + 7) / 8), bits);
}

bool bit(const uint8_t* bits, uint64_t i) {
    return (bits[i / 8] & (0x80 >> (i % 8))) != 0;
}

// CRCs of n items: on_crc(item, crc) for each item that has one.
template <typename F>
bool read_digests(Cursor* c, uint64_t n, F on_crc) {
    if (n > (uint64_t)c->left * 8)
        return false;
    uint8_t all;
    if (!read_byte(c, &all))
        return false;
    const uint8_t* bits = nullptr;
    if (!all && !read_bits(c, n, &bits))
        return false;
    for (uint64_t i = 0; i < n; i++) {
        if (!all && !bit(bits, i))
            continue;
        uint32_t crc;
        if (!read_u32(c, &crc))
            return false;
        on_crc(i, crc);
    }
    return true;
}

bool coder_supported(const Coder& c) {
    if (c.num_in == 4 && c.num_out == 1)
        return same_id(c, kIdBcj2, sizeof kIdBcj2);
    return c.num_in == 1 && c.num_out == 1 &&
           (same_id(c, kIdCopy, sizeof kIdCopy) || same_id(c, kIdLzma, sizeof kIdLzma) ||
            same_id(c, kIdLzma2, sizeof kIdLzma2) || same_id(c, kIdBcj, sizeof kIdBcj) ||
            same_id(c, kIdArm, sizeof kIdArm));
}

// The dictionary size an LZMA or LZMA2 coder declares in its properties (0 for other coders).
uint64_t dict_size(const Coder& c) {
    if (same_id(c, kIdLzma, sizeof kIdLzma) && c.props_size >= 5)
        return le32(c.props + 1);
    if (same_id(c, kIdLzma2, sizeof kIdLzma2) && c.props_size >= 1) {
        unsigned bits = c.props[0];
        return bits >= 40 ? 0xFFFFFFFFu : (uint64_t)(2 | (bits & 1)) << (bits / 2 + 11);
    }
    return 0;
}

int read_pack_info(Cursor* c, Streams* s) {
    uint64_t n;
    if (!read_number(c, &s->pack_pos) || !read_count(c, &n))
        return SZ_ERROR_ARCHIVE;
    if (n > kMaxPackStreams)
        return SZ_ERROR_UNSUPPORTED;
    bool sized = false;
    for (;;) {
        uint8_t type;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
        if (type == kEnd)
            break;
        if (type == kSize && !sized) {
            s->pack_sizes.resize((size_t)n);
            for (uint64_t& size : s->pack_sizes) {
                if (!read_number(c, &size))
                    return SZ_ERROR_ARCHIVE;
            }
            sized = true;
        } else if (type == kCRC && sized) {
            if (!read_digests(c, n, [](uint64_t, uint32_t) {}))
                return SZ_ERROR_ARCHIVE;
        } else {
            return SZ_ERROR_ARCHIVE;
        }
    }
    return sized || n == 0 ? SZ_OK : SZ_ERROR_ARCHIVE;
}

// One folder: its coders, bind pairs and pack stream indices. bound is scratch room.
int read_folder(Cursor* c, Folder* f, std::vector<bool>* bound) {
    uint64_t num_coders;
    if (!read_count(c, &num_coders) || num_coders == 0)
        return SZ_ERROR_ARCHIVE;
    if (num_coders > kMaxFolderCoders)
        return SZ_ERROR_UNSUPPORTED;
    f->num_coders = num_coders;
    uint64_t total_in = 0;
    for (uint64_t i = 0; i < num_coders; i++) {
        Coder coder;
        uint8_t flags;
        if (!read_byte(c, &flags))
            return SZ_ERROR_ARCHIVE;
        if (flags & 0x80)
            return SZ_ERROR_UNSUPPORTED;  // alternative methods
        coder.id_size = flags & 0x0F;
        if (!take(c, coder.id_size, &coder.id))
            return SZ_ERROR_ARCHIVE;
        if (flags & 0x10) {
            if (!read_number(c, &coder.num_in) || !read_number(c, &coder.num_out))
                return SZ_ERROR_ARCHIVE;
            if (coder.num_in == 0 || coder.num_out == 0 || coder.num_in > kMaxCoderStreams ||
                coder.num_out > kMaxCoderStreams)
                return SZ_ERROR_UNSUPPORTED;
        }
        if (flags & 0x20) {
            if (!read_length(c, &coder.props_size) || !take(c, coder.props_size, &coder.props))
                return SZ_ERROR_ARCHIVE;
        }
        if (i == 0)
            f->first_coder = coder;
        f->supported = f->supported && coder_supported(coder);
        if (dict_size(coder) > f->max_dict)
            f->max_dict = dict_size(coder);
        total_in += coder.num_in;
        f->total_out += coder.num_out;
    }
    // In streams first, then out streams: which of them a bind pair or a pack stream takes.
    uint64_t num_binds = f->total_out - 1;
    if (total_in < num_binds + 1)
        return SZ_ERROR_ARCHIVE;
    bound->assign((size_t)(total_in + f->total_out), false);
    std::vector<bool>& in_bound = *bound;
    for (uint64_t i = 0; i < num_binds; i++) {
        uint64_t in, out;
        if (!read_number(c, &in) || !read_number(c, &out) || in >= total_in ||
            out >= f->total_out || in_bound[(size_t)in] || in_bound[(size_t)(total_in + out)])
            return SZ_ERROR_ARCHIVE;
        in_bound[(size_t)in] = true;
        in_bound[(size_t)(total_in + out)] = true;
    }
    for (uint64_t i = 0; i < f->total_out; i++) {
        if (!in_bound[(size_t)(total_in + i)])
            f->main_out = i;  // exactly one is left: num_binds distinct ones are bound
    }
    f->num_packed = total_in - num_binds;
    if (f->num_packed > 1) {
        for (uint64_t i = 0; i < f->num_packed; i++) {
            uint64_t index;
            if (!read_number(c, &index) || index >= total_in || in_bound[(size_t)index])
                return SZ_ERROR_ARCHIVE;
            in_bound[(size_t)index] = true;
        }
    }
    return SZ_OK;
}

int read_unpack_info(Cursor* c, Streams* s) {
    uint8_t type, external;
    uint64_t n;
    if (!read_byte(c, &type) || type != kFolder || !read_count(c, &n) || !read_byte(c, &external))
        return SZ_ERROR_ARCHIVE;
    if (external || n > kMaxFolders)
        return SZ_ERROR_UNSUPPORTED;
    std::vector<bool> bound;
    for (uint64_t i = 0; i < n; i++) {
        Folder f;
        int r = read_folder(c, &f, &bound);
        if (r != SZ_OK)
            return r;
        s->folders.push_back(f);
    }
    if (!read_byte(c, &type) || type != kCodersUnPackSize)
        return SZ_ERROR_ARCHIVE;
    for (Folder& f : s->folders) {
        for (uint64_t i = 0; i < f.total_out; i++) {
            uint64_t size;
            if (!read_number(c, &size))
                return SZ_ERROR_ARCHIVE;
            if (i == f.main_out)
                f.unpack_size = f.first_substream_size = size;
        }
    }
    for (;;) {
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
        if (type == kEnd)
            return SZ_OK;
        if (type != kCRC)
            return SZ_ERROR_ARCHIVE;
        if (!read_digests(c, n, [s](uint64_t i, uint32_t crc) {
                s->folders[(size_t)i].crc_defined = true;
                s->folders[(size_t)i].crc = crc;
            }))
            return SZ_ERROR_ARCHIVE;
    }
}

// header_size bounds the number of substreams: each but a folder's last needs a size byte.
int read_substreams(Cursor* c, Streams* s, size_t header_size) {
    uint8_t type;
    if (!read_byte(c, &type))
        return SZ_ERROR_ARCHIVE;
    if (type == kNumUnPackStream) {
        uint64_t total = 0;
        for (Folder& f : s->folders) {
            if (!read_number(c, &f.num_substreams) ||
                !add_bounded(&total, f.num_substreams, header_size))
                return SZ_ERROR_ARCHIVE;
        }
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    bool sized = type == kSize;
    for (Folder& f : s->folders) {
        if (f.num_substreams <= 1)
            continue;
        if (!sized)
            return SZ_ERROR_ARCHIVE;
        uint64_t sum = 0;
        for (uint64_t i = 0; i + 1 < f.num_substreams; i++) {
            uint64_t size;
            if (!read_number(c, &size) || !add_bounded(&sum, size, f.unpack_size))
                return SZ_ERROR_ARCHIVE;
            if (i == 0)
                f.first_substream_size = size;
        }
    }
    if (sized && !read_byte(c, &type))
        return SZ_ERROR_ARCHIVE;
    if (type == kCRC) {
        uint64_t digests = 0;
        for (const Folder& f : s->folders) {
            if (!(f.num_substreams == 1 && f.crc_defined))
                digests += f.num_substreams;
        }
        if (!read_digests(c, digests, [](uint64_t, uint32_t) {}) || !read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    return type == kEnd ? SZ_OK : SZ_ERROR_ARCHIVE;
}

// A StreamsInfo whose pack streams must lie within data_size bytes after the signature header.
int read_streams(Cursor* c, Streams* s, size_t header_size, uint64_t data_size) {
    uint8_t type;
    if (!read_byte(c, &type))
        return SZ_ERROR_ARCHIVE;
    int r = SZ_OK;
    if (type == kPackInfo) {
        if ((r = read_pack_info(c, s)) != SZ_OK)
            return r;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    if (type == kUnPackInfo) {
        if ((r = read_unpack_info(c, s)) != SZ_OK)
            return r;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    if (type == kSubStreamsInfo) {
        if ((r = read_substreams(c, s, header_size)) != SZ_OK)
            return r;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    if (type != kEnd)
        return SZ_ERROR_ARCHIVE;
    // The folders take their pack streams in order; all of these lie within the file.
    uint64_t used = 0;
    for (const Folder& f : s->folders) {
        if (!add_bounded(&used, f.num_packed, s->pack_sizes.size()))
            return SZ_ERROR_ARCHIVE;
    }
    uint64_t end = s->pack_pos;
    if (end > data_size)
        return SZ_ERROR_ARCHIVE;
    for (uint64_t size : s->pack_sizes) {
        if (!add_bounded(&end, size, data_size))
            return SZ_ERROR_ARCHIVE;
    }
    return SZ_OK;
}

// The next property of a list that kEnd ends: its type and, unless it is kEnd, its bytes.
bool next_property(Cursor* c, uint8_t* type, const uint8_t** data, size_t* size) {
    if (!read_byte(c, type))
        return false;
    return *type == kEnd || (read_length(c, size) && take(c, *size, data));
}

int read_files(Cursor* c, SevenzFacts* facts, uint64_t total_substreams) {
    uint64_t n;
    if (!read_count(c, &n))
        return SZ_ERROR_ARCHIVE;
    uint64_t empty = 0;
    bool first_empty = false;
    for (;;) {
        uint8_t type;
        size_t size = 0;
        const uint8_t* data = nullptr;
        if (!next_property(c, &type, &data, &size))
            return SZ_ERROR_ARCHIVE;
        if (type == kEnd)
            break;
        if (type == kEmptyStream) {
            if (size < (n + 7) / 8)
                return SZ_ERROR_ARCHIVE;
            empty = 0;
            for (uint64_t i = 0; i < n; i++)
                empty += bit(data, i);
            first_empty = n > 0 && bit(data, 0);
        } else if (type == kName && n > 0) {
            if (size < 1)
                return SZ_ERROR_ARCHIVE;
            if (data[0])
                return SZ_ERROR_UNSUPPORTED;  // names kept in another stream
            // The first name: UTF-16LE up to its zero unit, within the property.
            facts->first_name.clear();
            for (size_t i = 1;; i += 2) {
                if (i + 2 > size)
                    return SZ_ERROR_ARCHIVE;
                uint16_t unit = (uint16_t)(data[i] | data[i + 1] << 8);
                if (unit == 0)
                    break;
                facts->first_name.push_back(unit);
            }
        }
    }
    if (n - empty > total_substreams)
        return SZ_ERROR_ARCHIVE;  // more files with data than streams
    facts->first_has_data = n > 0 && !first_empty;
    return SZ_OK;
}

// A plain header, its kHeader byte read.
int read_plain_header(Cursor* c, size_t header_size, uint64_t data_size, SevenzFacts* facts) {
    uint8_t type;
    if (!read_byte(c, &type))
        return SZ_ERROR_ARCHIVE;
    if (type == kArchiveProperties) {
        uint8_t prop;
        size_t size;
        const uint8_t* data;
        do {
            if (!next_property(c, &prop, &data, &size))
                return SZ_ERROR_ARCHIVE;
        } while (prop != kEnd);
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    if (type == kAdditionalStreamsInfo)
        return SZ_ERROR_UNSUPPORTED;
    Streams main;
    if (type == kMainStreamsInfo) {
        int r = read_streams(c, &main, header_size, data_size);
        if (r != SZ_OK)
            return r;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    uint64_t total_substreams = 0;
    for (const Folder& f : main.folders)
        total_substreams += f.num_substreams;  // each bounded by header_size when read
    if (type == kFilesInfo) {
        int r = read_files(c, facts, total_substreams);
        if (r != SZ_OK)
            return r;
        if (!read_byte(c, &type))
            return SZ_ERROR_ARCHIVE;
    }
    if (type != kEnd)
        return SZ_ERROR_ARCHIVE;
    if (facts->first_has_data) {
        // Its data is the first substream of the first folder that has any.
        for (const Folder& f : main.folders) {
            if (f.num_substreams == 0)
                continue;
            facts->first_size = f.first_substream_size;
            facts->first_supported = f.supported;
            facts->first_dict_size = f.max_dict;
            break;
        }
    }
    return SZ_OK;
}

int read_at(int fd, uint64_t offset, uint8_t* buf, size_t size) {
    while (size > 0) {
        ssize_t got = pread(fd, buf, size, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return SZ_ERROR_READ;
        if (got == 0)
            return SZ_ERROR_ARCHIVE;  // the file is shorter than it said
        buf += got;
        size -= (size_t)got;
        offset += (uint64_t)got;
    }
    return SZ_OK;
}

// Decodes a raw LZMA or LZMA2 stream into exactly out_size bytes.
int lzma_unpack(lzma_vli filter_id, const Coder& coder, const uint8_t* in, size_t in_size,
                uint8_t* out, size_t out_size) {
    size_t want_props = filter_id == LZMA_FILTER_LZMA1 ? 5 : 1;
    if (coder.props_size != want_props)
        return SZ_ERROR_ARCHIVE;
    lzma_filter filters[2] = {{filter_id, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, coder.props, coder.props_size);
    if (ret == LZMA_MEM_ERROR)
        return SZ_ERROR_MEM;
    if (ret != LZMA_OK)
        return SZ_ERROR_UNSUPPORTED;
    // A dictionary larger than the output is never used: no allocation from the props alone.
    lzma_options_lzma* opts = (lzma_options_lzma*)filters[0].options;
    uint64_t dict = out_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : out_size;
    if (opts->dict_size > dict)
        opts->dict_size = (uint32_t)dict;
    lzma_stream strm = LZMA_STREAM_INIT;
    ret = lzma_raw_decoder(&strm, filters);
    free(filters[0].options);
    if (ret != LZMA_OK)
        return ret == LZMA_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_UNSUPPORTED;
    strm.next_in = in;
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = out_size;
    int result = SZ_OK;
    while (strm.avail_out > 0) {
        size_t in_before = strm.avail_in;
        size_t out_before = strm.avail_out;
        ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_MEM_ERROR) {
            result = SZ_ERROR_MEM;
            break;
        }
        if ((ret != LZMA_OK && ret != LZMA_STREAM_END) ||
            (ret == LZMA_STREAM_END && strm.avail_out > 0) ||
            (strm.avail_in == in_before && strm.avail_out == out_before)) {
            result = SZ_ERROR_ARCHIVE;  // broken or too short for its declared size
            break;
        }
    }
    lzma_end(&strm);
    return result;
}

// Unpacks the header that a kEncodedHeader StreamsInfo describes into *header.
int unpack_header(int fd, const Streams& s, uint64_t limit, std::vector<uint8_t>* header) {
    if (s.folders.size() != 1)
        return SZ_ERROR_ARCHIVE;
    const Folder& f = s.folders[0];
    const Coder& coder = f.first_coder;
    bool copy = same_id(coder, kIdCopy, sizeof kIdCopy);
    bool lzma = same_id(coder, kIdLzma, sizeof kIdLzma);
    bool lzma2 = same_id(coder, kIdLzma2, sizeof kIdLzma2);
    if (f.num_coders != 1 || coder.num_in != 1 || coder.num_out != 1 || (!copy && !lzma && !lzma2))
        return SZ_ERROR_UNSUPPORTED;         // e.g. an encrypted header
    uint64_t packed_size = s.pack_sizes[0];  // the folder takes one; within the file
    if (f.unpack_size == 0 || f.unpack_size > limit || (copy && f.unpack_size != packed_size))
        return SZ_ERROR_ARCHIVE;
    if (f.max_dict > SEVENZ_DICT_LIMIT)
        return SZ_ERROR_MEM;  // libarchive would allocate it when it reads the header
    std::vector<uint8_t> packed((size_t)packed_size);
    int r = read_at(fd, SEVENZ_SIGNATURE_SIZE + s.pack_pos, packed.data(), packed.size());
    if (r != SZ_OK)
        return r;
    if (copy) {
        header->swap(packed);
    } else {
        header->resize((size_t)f.unpack_size);
        r = lzma_unpack(lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, coder, packed.data(),
                        packed.size(), header->data(), header->size());
        if (r != SZ_OK)
            return r;
    }
    if (f.crc_defined && lzma_crc32(header->data(), header->size(), 0) != f.crc)
        return SZ_ERROR_ARCHIVE;
    return SZ_OK;
}

int read_header(int fd, uint64_t file_size, SevenzFacts* facts) {
    uint8_t sig[SEVENZ_SIGNATURE_SIZE];
    if (file_size < sizeof sig)
        return SZ_ERROR_NO_ARCHIVE;
    int r = read_at(fd, 0, sig, sizeof sig);
    if (r != SZ_OK)
        return r;
    if (memcmp(sig, kSignature, sizeof kSignature) != 0)
        return SZ_ERROR_NO_ARCHIVE;
    if (sig[6] != 0)
        return SZ_ERROR_UNSUPPORTED;  // major version
    if (lzma_crc32(sig + 12, 20, 0) != le32(sig + 8))
        return SZ_ERROR_ARCHIVE;
    uint64_t next_offset = le64(sig + 12);
    uint64_t next_size = le64(sig + 20);
    uint64_t data_size = file_size - sizeof sig;
    if (next_size == 0)
        return SZ_OK;  // no header: no entries
    if (next_offset > data_size || next_size > data_size - next_offset)
        return SZ_ERROR_ARCHIVE;
    std::vector<uint8_t> header((size_t)next_size);
    r = read_at(fd, sizeof sig + next_offset, header.data(), header.size());
    if (r != SZ_OK)
        return r;
    if (lzma_crc32(header.data(), header.size(), 0) != le32(sig + 28))
        return SZ_ERROR_ARCHIVE;
    if (header[0] == kEncodedHeader) {
        Cursor c = {header.data() + 1, header.size() - 1};
        Streams s;
        r = read_streams(&c, &s, header.size(), data_size);
        if (r != SZ_OK)
            return r;
        std::vector<uint8_t> unpacked;
        r = unpack_header(fd, s, SEVENZ_HEADER_SLACK + file_size, &unpacked);
        if (r != SZ_OK)
            return r;
        header.swap(unpacked);
    }
    if (header[0] != kHeader)
        return SZ_ERROR_ARCHIVE;
    Cursor c = {header.data() + 1, header.size() - 1};
    return read_plain_header(&c, header.size(), data_size, facts);
}

}  // namespace

int sevenz_read_header(int fd, uint64_t file_size, SevenzFacts* facts) {
    *facts = SevenzFacts{};
    try {
        return read_header(fd, file_size, facts);
    } catch (const std::bad_alloc&) {
        return SZ_ERROR_MEM;
    }
}
