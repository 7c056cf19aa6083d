// Reads fake-device configuration files (format in README.md).
#include "fakedev.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Pairs a configuration-file spelling with the number it stands for; kRequests and kErrnos below
// are searched linearly by name.
struct Named {
    const char* name;
    uint32_t value;
};
// Request names accepted by a "fail" line, with the values the header gives for each; "write" maps
// to FAKEDEV_WRITE so write failures share the ioctl rule path.
const Named kRequests[] = {
    {"MEMGETINFO", 0x80204d01u},        {"MEMERASE", 0x40084d02u},
    {"MEMGETREGIONCOUNT", 0x80044d07u}, {"MEMGETREGIONINFO", 0xc0104d08u},
    {"FBIOGET_VSCREENINFO", 0x4600u},   {"FBIOPUT_VSCREENINFO", 0x4601u},
    {"FBIOGET_FSCREENINFO", 0x4602u},   {"FBIOPAN_DISPLAY", 0x4606u},
    {"FBIO_CACHE_SYNC", 0x4630u},       {"FBIO_ENABLE_CACHE", 0x4631u},
    {"write", FAKEDEV_WRITE},
};
// Errno names a "fail" line may spell out; any other errno must be given as a number.
const Named kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
    {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
    {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS}, {"ETIMEDOUT", ETIMEDOUT},
};

// Decimal, or hexadecimal after "0x"; the whole text, no sign.
bool ParseU64(const std::string& text, uint64_t* out) {
    // A leading sign or space is rejected up front because strtoull would otherwise skip
    // whitespace and accept "-1" by wrapping it to a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    int base = 10;
    const char* start = text.c_str();
    // The size test means a bare "0x" stays base 10: strtoull reads the "0" and stops at 'x', so
    // the trailing-text check rejects it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start += 2;
        if (*start == '-' || *start == '+')
            return false;
    }
    char* end = nullptr;
    // errno is cleared first so ERANGE from an over-long number can be told apart from a stale
    // value.
    errno = 0;
    unsigned long long v = strtoull(start, &end, base);
    if (errno != 0 || end == start || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Narrows ParseU64 to 32 bits, rejecting rather than truncating, e.g. "0x100000000" fails.
bool ParseU32(const std::string& text, uint32_t* out) {
    uint64_t v;
    if (!ParseU64(text, &v) || v > 0xFFFFFFFFu)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// "-1" is the only negative accepted and means "always"; any other count must fit in a positive
// int, so 2147483648 is refused.
bool ParseCount(const std::string& text, int* out) {
    if (text == "-1") {
        *out = -1;
        return true;
    }
    uint64_t v;
    if (!ParseU64(text, &v) || v > 0x7FFFFFFF)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Reads one configuration file line by line, registering devices and rules as each line is parsed,
// so a rule line may only name a path an earlier line registered.
class Parser {
  public:
    Parser(const char* file, char* err, size_t err_size)
        : file_(file), err_(err), err_size_(err_size) {}

    // Stops at the first line that fails and returns -1; lines before it stay registered, and err
    // names the failing line.
    int Run() {
        // The "e" mode asks glibc for close-on-exec; this open goes through libc's own open, so
        // the interposer does not see it.
        FILE* f = fopen(file_, "re");
        if (f == nullptr)
            return Error(std::string("cannot open: ") + strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
        char* line = nullptr;
        size_t cap = 0;
        int rc = 0;
        // line_no_ is bumped before parsing, so error messages count lines from 1; blank and
        // comment lines are counted too.
        while (rc == 0 && getline(&line, &cap, f) >= 0) {
            ++line_no_;
            rc = Line(line);
        }
        free(line);
        return rc;
    }

  private:
    // Writes "file:line: what" into the caller's buffer when one is given, truncating to
    // err_size_, and always yields -1 for the caller to return.
    int Error(const std::string& what) {
        if (err_ != nullptr && err_size_ > 0)
            snprintf(err_, err_size_, "%s:%d: %s", file_, line_no_, what.c_str());
        return -1;
    }

    // Splits on whitespace, so keys and values can never contain spaces; the first word picks the
    // line kind and the second is always the path.
    int Line(const char* text) {
        std::istringstream in(text);
        std::vector<std::string> words;
        std::string word;
        while (in >> word)
            words.push_back(word);
        // Only a first word starting with '#' makes a comment; a '#' later in the line is read as
        // an ordinary word and usually fails as a bad key=value.
        if (words.empty() || words[0][0] == '#')
            return 0;
        if (words.size() < 2)
            return Error("\"" + words[0] + "\" needs a path");
        const std::string& kind = words[0];
        if (kind == "mtd")
            return Mtd(words);
        if (kind == "fb")
            return Fb(words);
        if (kind == "file")
            return File(words);
        if (kind == "fail")
            return Fail(words);
        if (kind == "short")
            return Short(words);
        return Error("unknown line kind \"" + kind + "\"");
    }

    // Splits "key=value"; false with an error for anything else.
    bool Key(const std::string& word, std::string* key, std::string* value) {
        // eq == 0 rejects "=value"; an empty value such as "size=" passes here and is left for the
        // value parser to refuse.
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            Error("expected key=value, got \"" + word + "\"");
            return false;
        }
        *key = word.substr(0, eq);
        *value = word.substr(eq + 1);
        return true;
    }

    int BadValue(const std::string& key, const std::string& value) {
        return Error("bad value \"" + value + "\" for " + key);
    }

    // rc comes from a fakedev_add_* call, which reports its reason through errno, read here
    // immediately.
    int Registered(int rc, const std::string& path) {
        if (rc != 0)
            return Error("cannot register " + path + ": " + strerror(errno));
        return 0;
    }

    // Defaults are applied first and each key overrides them; a repeated key simply takes its last
    // value.
    int Mtd(const std::vector<std::string>& w) {
        mtd_info_user info;
        memset(&info, 0, sizeof info);
        info.type = 3;  // NOR flash
        // The default includes the 0x400 bit the header names MTD_WRITEABLE, so write opens
        // succeed unless a flags= key clears it.
        info.flags = 0xc00;
        info.writesize = 1;
        bool have_size = false, have_erase = false;
        std::vector<region_info_user> regions;
        for (size_t i = 2; i < w.size(); ++i) {
            std::string key, value;
            if (!Key(w[i], &key, &value))
                return -1;
            uint32_t v = 0;
            // Each region is offset,erasesize,numblocks, e.g. "region=0,0x10000,64" gives offset
            // 0, erase size 65536 and 64 blocks; regions are numbered in the order they appear.
            if (key == "region") {
                region_info_user r;
                memset(&r, 0, sizeof r);
                std::vector<std::string> parts;
                std::stringstream ss(value);
                std::string part;
                while (std::getline(ss, part, ','))
                    parts.push_back(part);
                if (parts.size() != 3 || !ParseU32(parts[0], &r.offset) ||
                    !ParseU32(parts[1], &r.erasesize) || !ParseU32(parts[2], &r.numblocks))
                    return Error("bad region \"" + value + "\" (offset,erasesize,numblocks)");
                r.regionindex = static_cast<uint32_t>(regions.size());
                regions.push_back(r);
                continue;
            }
            // The key is validated before its value so an unknown key is reported as such even
            // when its value is also malformed.
            static const char* const kKeys[] = {"size",  "erasesize", "type",
                                                "flags", "writesize", "oobsize"};
            bool known = false;
            for (const char* k : kKeys)
                known = known || key == k;
            if (!known)
                return Error("unknown mtd key \"" + key + "\"");
            if (!ParseU32(value, &v))
                return BadValue(key, value);
            if (key == "size") {
                info.size = v;
                have_size = true;
            } else if (key == "erasesize") {
                info.erasesize = v;
                have_erase = true;
            } else if (key == "type") {
                if (v > 255)
                    return BadValue(key, value);
                info.type = static_cast<uint8_t>(v);
            } else if (key == "flags") {
                info.flags = v;
            } else if (key == "writesize") {
                info.writesize = v;
            } else if (key == "oobsize") {
                info.oobsize = v;
            } else {
                return Error("unknown mtd key \"" + key + "\"");
            }
        }
        // Size and erase size have no usable default, so both must be given and nonzero; other
        // fields keep the defaults set above.
        if (!have_size || info.size == 0)
            return Error("mtd needs size=<n> greater than 0");
        if (!have_erase || info.erasesize == 0)
            return Error("mtd needs erasesize=<n> greater than 0");
        return Registered(
            fakedev_add_mtd(w[1].c_str(), &info, regions.data(), static_cast<int>(regions.size())),
            w[1]);
    }

    int Fb(const std::vector<std::string>& w) {
        // bpp defaults to 32; zero in the others means "derive", worked out after all keys are
        // read.
        uint32_t xres = 0, yres = 0, bpp = 32, xvirt = 0, yvirt = 0, line = 0, yoffset = 0;
        std::string capture;
        for (size_t i = 2; i < w.size(); ++i) {
            std::string key, value;
            if (!Key(w[i], &key, &value))
                return -1;
            if (key == "capture") {
                if (value.empty())
                    return BadValue(key, value);
                capture = value;
                continue;
            }
            static const char* const kKeys[] = {
                "xres", "yres", "bpp", "xres_virtual", "yres_virtual", "line_length", "yoffset"};
            bool known = false;
            for (const char* k : kKeys)
                known = known || key == k;
            if (!known)
                return Error("unknown fb key \"" + key + "\"");
            uint32_t v;
            if (!ParseU32(value, &v))
                return BadValue(key, value);
            if (key == "xres")
                xres = v;
            else if (key == "yres")
                yres = v;
            else if (key == "bpp")
                bpp = v;
            else if (key == "xres_virtual")
                xvirt = v;
            else if (key == "yres_virtual")
                yvirt = v;
            else if (key == "line_length")
                line = v;
            else if (key == "yoffset")
                yoffset = v;
            else
                return Error("unknown fb key \"" + key + "\"");
        }
        // Validation happens in order: visible size, bpp, then virtual size after defaulting to
        // the visible one, then line length.
        if (xres == 0 || yres == 0 || xres > 16384 || yres > 16384)
            return Error("fb needs xres=<n> and yres=<n> between 1 and 16384");
        if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            return Error("fb bpp must be 8, 16, 24 or 32");
        if (xvirt == 0)
            xvirt = xres;
        if (yvirt == 0)
            yvirt = yres;
        if (xvirt < xres || yvirt < yres || xvirt > 16384 || yvirt > 32768)
            return Error("fb virtual resolution smaller than the visible one or too large");
        // Example: xres=480 bpp=16 with no virtual width gives 480 x 16 / 8 = 960 bytes per line;
        // with yres=272 smem_len below becomes 960 x 272 = 261120.
        if (line == 0)
            line = xvirt * bpp / 8;
        if (line < xvirt * bpp / 8)
            return Error("fb line_length shorter than xres_virtual x bpp / 8");
        fb_var_screeninfo var;
        fb_fix_screeninfo fix;
        memset(&var, 0, sizeof var);
        memset(&fix, 0, sizeof fix);
        var.xres = xres;
        var.yres = yres;
        var.xres_virtual = xvirt;
        var.yres_virtual = yvirt;
        // yoffset is stored as given; no check against yres_virtual is made here.
        var.yoffset = yoffset;
        var.bits_per_pixel = bpp;
        // 24- and 32-bit modes get byte-aligned red at 16, green at 8, blue at 0, and 32-bit adds
        // alpha at 24; 16-bit uses a 5-6-5 layout; 8-bit leaves the colour fields zero and is
        // marked pseudocolor.
        if (bpp == 32 || bpp == 24) {
            var.red = {16, 8, 0};
            var.green = {8, 8, 0};
            var.blue = {0, 8, 0};
            if (bpp == 32)
                var.transp = {24, 8, 0};
        } else if (bpp == 16) {
            var.red = {11, 5, 0};
            var.green = {5, 6, 0};
            var.blue = {0, 5, 0};
        }
        snprintf(fix.id, sizeof fix.id, "fakefb");
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = bpp == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
        fix.line_length = line;
        // smem_len is always set from line and yvirt, so fakedev_add_fb never has to fill it in
        // for devices read from a configuration.
        fix.smem_len = line * yvirt;
        // Checked before the device exists, so a bad line registers nothing.
        if (!capture.empty()) {
            struct stat st;
            int err = stat(capture.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
            if (err != 0)
                return Error("fb capture directory " + capture + ": " + strerror(err));
        }
        // Capturing needs the device registered first, since fakedev_capture_frames answers ENOENT
        // for an unknown path.
        if (Registered(fakedev_add_fb(w[1].c_str(), &var, &fix), w[1]) != 0)
            return -1;
        if (!capture.empty() && fakedev_capture_frames(w[1].c_str(), capture.c_str()) != 0)
            return Error("cannot capture frames of " + w[1] + ": " + strerror(errno));
        return 0;
    }

    // A file line accepts no keys at all: anything after the path is an error.
    int File(const std::vector<std::string>& w) {
        if (w.size() != 2)
            return Error("file takes only a path");
        return Registered(fakedev_add_file(w[1].c_str()), w[1]);
    }

    // At least four words are required, so every fail line carries at least one key, normally
    // errno.
    int Fail(const std::vector<std::string>& w) {
        if (w.size() < 4)
            return Error("fail needs <path|*> <request|write> errno=<n>");
        uint32_t request = 0;
        bool known = false;
        for (const Named& n : kRequests)
            if (w[2] == n.name) {
                request = n.value;
                known = true;
            }
        // A request that is not a known name must start with a lowercase "0x" and parse as 32
        // bits; plain decimal numbers are refused.
        if (!known &&
            !(w[2].size() > 2 && w[2].compare(0, 2, "0x") == 0 && ParseU32(w[2], &request)))
            return Error("bad request \"" + w[2] + "\" (a name, 0x<hex> or write)");
        // count defaults to -1, so a rule without count= fails every matching call.
        int err = 0, count = -1;
        for (size_t i = 3; i < w.size(); ++i) {
            std::string key, value;
            if (!Key(w[i], &key, &value))
                return -1;
            if (key == "errno") {
                uint32_t v = 0;
                for (const Named& n : kErrnos)
                    if (value == n.name)
                        v = n.value;
                // v stays 0 only when the value is not a name; a numeric errno must then be
                // between 1 and 4095, so errno=0 is refused.
                if (v == 0 && (!ParseU32(value, &v) || v == 0 || v > 4095))
                    return BadValue(key, value);
                err = static_cast<int>(v);
            } else if (key == "count") {
                if (!ParseCount(value, &count))
                    return BadValue(key, value);
            } else {
                return Error("unknown fail key \"" + key + "\"");
            }
        }
        if (err == 0)
            return Error("fail needs errno=<n>");
        // "*" becomes a null path, which fakedev_fail applies to every registered device.
        const char* path = w[1] == "*" ? nullptr : w[1].c_str();
        if (fakedev_fail(path, request, err, count) != 0)
            return Error("fail names " + w[1] + ", which no earlier line registers");
        return 0;
    }

    // Like Fail, but limits write sizes; max=0 parses and is passed through unchanged.
    int Short(const std::vector<std::string>& w) {
        uint32_t max = 0;
        bool have_max = false;
        int count = -1;
        for (size_t i = 2; i < w.size(); ++i) {
            std::string key, value;
            if (!Key(w[i], &key, &value))
                return -1;
            if (key == "max") {
                if (!ParseU32(value, &max))
                    return BadValue(key, value);
                have_max = true;
            } else if (key == "count") {
                if (!ParseCount(value, &count))
                    return BadValue(key, value);
            } else {
                return Error("unknown short key \"" + key + "\"");
            }
        }
        if (!have_max)
            return Error("short needs max=<n>");
        const char* path = w[1] == "*" ? nullptr : w[1].c_str();
        if (fakedev_short_write(path, max, count) != 0)
            return Error("short names " + w[1] + ", which no earlier line registers");
        return 0;
    }

    // Both file_ and err_ are borrowed from fakedev_load_config's caller and must outlive the
    // parser.
    const char* file_;
    char* err_;
    size_t err_size_;
    int line_no_ = 0;
};

}  // namespace

extern "C" int fakedev_load_config(const char* path, char* err, size_t err_size) {
    // A null path is refused here because Run would otherwise pass it to fopen and format it with
    // %s in Error.
    if (path == nullptr) {
        if (err != nullptr && err_size > 0)
            snprintf(err, err_size, "no configuration file given");
        return -1;
    }
    return Parser(path, err, err_size).Run();
}
