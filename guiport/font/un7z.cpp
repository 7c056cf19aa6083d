// 7z font unpacker over libarchive. The archive is read into memory of our own and the entry is
// copied to the caller's buffer only once it has been read whole and its CRC checked.
// libarchive (with the libraries it pulls in) is loaded at the first unpack, so a device whose
// fonts are not packed never maps it (only liblzma, which the header check below decodes
// packed headers with, is linked). The archive's header is read and checked first
// (sevenz_header.h): coders outside the accepted list and sizes that do not fit the file or the
// capacity are refused before libarchive is given the archive.
#include "guiport/font/un7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "guiport/font/sevenz_header.h"

const unsigned char kUtf8Limits[5] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

bool Utf16_To_Utf8(unsigned char* dest, size_t* dest_len, const uint16_t* src, size_t src_len) {
    size_t out = 0;
    size_t i = 0;
    bool ok = true;
    while (i < src_len) {
        uint32_t value = src[i];
        size_t used = 1;
        if (value >= 0xD800 && value <= 0xDFFF) {
            if (value >= 0xDC00 || i + 1 >= src_len || src[i + 1] < 0xDC00 || src[i + 1] > 0xDFFF) {
                ok = false;
                break;
            }
            value = (((value - 0xD800) << 10) | (uint32_t)(src[i + 1] - 0xDC00)) + 0x10000;
            used = 2;
        }
        if (value < 0x80) {
            if (dest)
                dest[out] = (unsigned char)value;
            out++;
        } else {
            int n = value < 0x800 ? 1 : (value < 0x10000 ? 2 : 3);
            if (dest) {
                dest[out] = (unsigned char)(kUtf8Limits[n - 1] + (value >> (6 * n)));
                for (int k = n - 1; k >= 0; k--)
                    dest[out + (size_t)(n - k)] =
                        (unsigned char)(0x80 | ((value >> (6 * k)) & 0x3F));
            }
            out += (size_t)n + 1;
        }
        i += used;
    }
    *dest_len = out;
    return ok;
}

void PrintError(const char* text) {
    printf("\nERROR: %s\n", text);
}

namespace {

// The libarchive calls of the unpacker, resolved from OTA_LIBARCHIVE_SONAME.
struct Libarchive {
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_support_format_7zip) support_format_7zip;
    decltype(&archive_read_open_fd) open_fd;
    decltype(&archive_read_next_header) next_header;
    decltype(&archive_read_data) read_data;
    decltype(&archive_read_free) read_free;
    decltype(&archive_errno) error_number;
    decltype(&archive_error_string) error_string;
    decltype(&archive_entry_pathname_w) entry_pathname_w;
    decltype(&archive_entry_size_is_set) entry_size_is_set;
    decltype(&archive_entry_size) entry_size;
    decltype(&archive_entry_filetype) entry_filetype;
};

template <typename T>
bool resolve(void* handle, const char* name, T* fn) {
    *fn = reinterpret_cast<T>(dlsym(handle, name));
    return *fn != nullptr;
}

Libarchive load_libarchive() {
    Libarchive lib = {};
    void* h = dlopen(OTA_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return lib;
    bool ok = resolve(h, "archive_read_new", &lib.read_new) &&
              resolve(h, "archive_read_support_format_7zip", &lib.support_format_7zip) &&
              resolve(h, "archive_read_open_fd", &lib.open_fd) &&
              resolve(h, "archive_read_next_header", &lib.next_header) &&
              resolve(h, "archive_read_data", &lib.read_data) &&
              resolve(h, "archive_read_free", &lib.read_free) &&
              resolve(h, "archive_errno", &lib.error_number) &&
              resolve(h, "archive_error_string", &lib.error_string) &&
              resolve(h, "archive_entry_pathname_w", &lib.entry_pathname_w) &&
              resolve(h, "archive_entry_size_is_set", &lib.entry_size_is_set) &&
              resolve(h, "archive_entry_size", &lib.entry_size) &&
              resolve(h, "archive_entry_filetype", &lib.entry_filetype);
    if (!ok) {
        lib = Libarchive{};
        dlclose(h);
    }
    return lib;  // the library stays loaded for the rest of the process
}

// Null when the library cannot be loaded. Loaded once, on the first call from any thread.
const Libarchive* libarchive() {
    static const Libarchive lib = load_libarchive();
    return lib.read_new ? &lib : nullptr;
}

// Where in the read a libarchive call failed; decides the code of an unexplained failure.
enum Stage { kOpen, kHeader, kData };

bool has_text(const char* text, const char* word) {
    return text && strstr(text, word);
}

// Maps a failed libarchive call onto a result code.
int archive_result(struct archive* a, Stage stage) {
    int err = libarchive()->error_number(a);
    const char* text = libarchive()->error_string(a);
    if (err == ENOMEM)
        return SZ_ERROR_MEM;
    if (stage == kOpen)
        return err == EILSEQ || err == 0 ? SZ_ERROR_NO_ARCHIVE : SZ_ERROR_READ;
    if (has_text(text, "CRC"))
        return SZ_ERROR_CRC;
    if (has_text(text, "codec") || has_text(text, "nsupported") || has_text(text, "ncrypt"))
        return SZ_ERROR_UNSUPPORTED;
    if (has_text(text, "runcated"))
        return SZ_ERROR_INPUT_EOF;
    return stage == kHeader ? SZ_ERROR_ARCHIVE : SZ_ERROR_DATA;
}

// The entry's name in UTF-16, rebuilt from libarchive's wide (UTF-32) form.
bool name_utf16(const wchar_t* wide, std::vector<uint16_t>* units) {
    if (!wide)
        return false;
    for (; *wide; wide++) {
        uint32_t c = (uint32_t)*wide;
        if (c > 0x10FFFF)
            return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            units->push_back((uint16_t)(0xD800 + (c >> 10)));
            units->push_back((uint16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            units->push_back((uint16_t)c);
        }
    }
    return true;
}

// Writes "Extracting " and a name given in UTF-16; SZ_OK, or the code of the failure.
int print_name_utf16(const std::vector<uint16_t>& units) {
    fputs("Extracting ", stdout);
    size_t len = 0;
    Utf16_To_Utf8(nullptr, &len, units.data(), units.size());
    unsigned char* utf8 = (unsigned char*)malloc(len + 1);
    if (!utf8)
        return SZ_ERROR_MEM;
    bool ok = Utf16_To_Utf8(utf8, &len, units.data(), units.size());
    utf8[len] = '\0';
    if (ok)
        fputs((const char*)utf8, stdout);
    free(utf8);
    return ok ? SZ_OK : SZ_ERROR_FAIL;
}

// Writes "Extracting " and the entry's name; SZ_OK, or the code of the failure.
int print_name(struct archive_entry* entry) {
    std::vector<uint16_t> units;
    bool named = false;
    try {
        named = name_utf16(libarchive()->entry_pathname_w(entry), &units);
    } catch (const std::bad_alloc&) {
        return SZ_ERROR_MEM;  // no room for the UTF-16 name: nothing printed yet
    }
    if (!named) {
        fputs("Extracting ", stdout);
        return SZ_ERROR_FAIL;
    }
    return print_name_utf16(units);
}

// Reads the current entry whole into *data (malloc'd, *len bytes), at most capacity bytes.
int read_entry(struct archive* a, struct archive_entry* entry, size_t capacity,
               unsigned char** data, size_t* len) {
    *data = nullptr;
    *len = 0;
    size_t want = capacity;
    if (libarchive()->entry_size_is_set(entry)) {
        la_int64_t declared = libarchive()->entry_size(entry);
        if (declared < 0 || (uint64_t)declared > capacity)
            return SZ_ERROR_OUTPUT_EOF;
        want = (size_t)declared;
    }
    unsigned char* buf = (unsigned char*)malloc(want ? want : 1);
    if (!buf)
        return SZ_ERROR_MEM;
    size_t have = 0;
    for (;;) {
        unsigned char spill[512];
        // Once the buffer is full, one more read shows whether the entry goes on.
        unsigned char* to = have < want ? buf + have : spill;
        size_t room = have < want ? want - have : sizeof spill;
        la_ssize_t got = libarchive()->read_data(a, to, room);
        if (got == 0)
            break;
        if (got < 0) {
            free(buf);
            return archive_result(a, kData);
        }
        if (to == spill) {
            free(buf);
            return SZ_ERROR_OUTPUT_EOF;
        }
        have += (size_t)got;
    }
    *data = buf;
    *len = have;
    return SZ_OK;
}

void report(int result) {
    switch (result) {
        case SZ_OK:
            printf("\nEverything is Ok\n");
            break;
        case SZ_ERROR_UNSUPPORTED:
            PrintError("decoder doesn't support this archive");
            break;
        case SZ_ERROR_MEM:
            PrintError("can not allocate memory");
            break;
        case SZ_ERROR_CRC:
            PrintError("CRC error");
            break;
        default:
            printf("\nERROR #%d\n", result);
            break;
    }
}

// Names come out as Unicode whatever the process locale: a UTF-8 locale for this thread only.
class ThreadUtf8Locale {
  public:
    ThreadUtf8Locale() {
        utf8_ = newlocale(LC_ALL_MASK, "C.UTF-8", (locale_t)0);
        if (utf8_)
            previous_ = uselocale(utf8_);
    }
    ~ThreadUtf8Locale() {
        if (utf8_) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

  private:
    locale_t utf8_ = (locale_t)0;
    locale_t previous_ = (locale_t)0;
};

// Reads the archive's header before libarchive is given the archive (see README.md). The header
// is read at its offsets, so the archive must be a regular file.
int read_facts(int fd, SevenzFacts* facts) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return SZ_ERROR_READ;
    return sevenz_read_header(fd, (uint64_t)st.st_size, facts);
}

// The code a first entry is refused with before it reaches libarchive, or SZ_OK.
int refusal(const SevenzFacts& facts, int capacity) {
    if (!facts.first_has_data)
        return SZ_OK;
    if (!facts.first_supported)
        return SZ_ERROR_UNSUPPORTED;
    if (facts.first_dict_size > SEVENZ_DICT_LIMIT)
        return SZ_ERROR_MEM;
    return facts.first_size > (uint64_t)capacity ? SZ_ERROR_OUTPUT_EOF : SZ_OK;
}

}  // namespace

int extract_first_7z_entry(const char* archive_path, unsigned char* dest, int* size_word) {
    int fd = archive_path ? open(archive_path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        PrintError("can not open input file");
        return 1;
    }
    const Libarchive* lib = libarchive();
    if (!lib) {
        close(fd);
        PrintError("can not load " OTA_LIBARCHIVE_SONAME);
        return 1;
    }
    int capacity = size_word && *size_word > 0 ? *size_word : 0;
    SevenzFacts facts;
    int result = read_facts(fd, &facts);
    if (result == SZ_OK && (result = refusal(facts, capacity)) != SZ_OK) {
        // Refused from the header: the name line and the outcome of a failed extraction.
        int named = print_name_utf16(facts.first_name);
        if (named != SZ_OK)
            result = named;
        if (size_word)
            *size_word = 0;
        fprintf(stderr, "fileOff---------->:0\n");
    }
    if (result != SZ_OK) {
        // Refused by the header check: libarchive never sees the archive.
        close(fd);
        report(result);
        return 1;
    }
    ThreadUtf8Locale locale;
    struct archive* a = lib->read_new();
    struct archive_entry* entry = nullptr;
    if (!a) {
        result = SZ_ERROR_MEM;
    } else if (lib->support_format_7zip(a) != ARCHIVE_OK ||
               lib->open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) {
        result = archive_result(a, kOpen);
    } else {
        int r = lib->next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            entry = nullptr;  // no entries
        else if (r < ARCHIVE_WARN)
            result = archive_result(a, kHeader);
    }
    if (result != SZ_OK) {
        // The archive's entries could not be read: the size word stays as it was.
        if (a)
            lib->read_free(a);
        close(fd);
        report(result);
        return 1;
    }

    int written = 0;
    if (entry && lib->entry_filetype(entry) != AE_IFDIR) {
        result = print_name(entry);
        unsigned char* data = nullptr;
        size_t len = 0;
        if (result == SZ_OK)
            result = read_entry(a, entry, (size_t)(capacity - written), &data, &len);
        if (result == SZ_OK) {
            if (len)
                memcpy(dest + written, data, len);
            written += (int)len;
            fputs("\n", stdout);
        }
        free(data);
    }
    if (size_word)
        *size_word = written;
    fprintf(stderr, "fileOff---------->:%d\n", written);
    lib->read_free(a);
    close(fd);
    report(result);
    return result == SZ_OK ? 0 : 1;
}
