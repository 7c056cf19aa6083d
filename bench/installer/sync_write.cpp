// sync-write IMAGE (ITEM_OFFSET SIZE DEST DEST_OFFSET)...: the storage limit of the installer
// benchmark. Copies each item's bytes out of IMAGE into DEST at DEST_OFFSET with one write() and
// one fdatasync(), in the order given. Exits 0, or 1 with a line on stderr.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

struct Copy {
    off_t item_offset;
    size_t size;
    const char* dest;
    off_t dest_offset;
};

bool parse_number(const char* text, long long* value) {
    char* end = nullptr;
    *value = strtoll(text, &end, 0);
    return end != text && *end == '\0' && *value >= 0;
}

// Reads or writes all of size bytes at offset; false on an error or end of file.
bool read_all(int fd, unsigned char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = pread(fd, data, size, offset);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool write_all(int fd, const unsigned char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, offset);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || (argc - 2) % 4 != 0) {
        fprintf(stderr, "usage: sync-write IMAGE (ITEM_OFFSET SIZE DEST DEST_OFFSET)...\n");
        return 1;
    }
    std::vector<Copy> copies;
    size_t largest = 0;
    for (int i = 2; i < argc; i += 4) {
        long long item_offset, size, dest_offset;
        if (!parse_number(argv[i], &item_offset) || !parse_number(argv[i + 1], &size) ||
            !parse_number(argv[i + 3], &dest_offset) || size == 0) {
            fprintf(stderr, "sync-write: bad numbers for %s\n", argv[i + 2]);
            return 1;
        }
        copies.push_back({static_cast<off_t>(item_offset), static_cast<size_t>(size), argv[i + 2],
                          static_cast<off_t>(dest_offset)});
        if (static_cast<size_t>(size) > largest)
            largest = static_cast<size_t>(size);
    }
    int image = open(argv[1], O_RDONLY);
    if (image < 0) {
        fprintf(stderr, "sync-write: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::vector<unsigned char> buffer(largest);
    for (const Copy& copy : copies) {
        if (!read_all(image, buffer.data(), copy.size, copy.item_offset)) {
            fprintf(stderr, "sync-write: cannot read %zu bytes at %lld of %s\n", copy.size,
                    static_cast<long long>(copy.item_offset), argv[1]);
            close(image);
            return 1;
        }
        int fd = open(copy.dest, O_WRONLY);
        bool ok = fd >= 0 && write_all(fd, buffer.data(), copy.size, copy.dest_offset) &&
                  fdatasync(fd) == 0;
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (!ok) {
            fprintf(stderr, "sync-write: cannot write %s: %s\n", copy.dest, strerror(error));
            close(image);
            return 1;
        }
    }
    close(image);
    return 0;
}
