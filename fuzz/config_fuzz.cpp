// Fuzz target: the configuration file reader and its lookups, through a loaded handle, through
// the file, and through GetMgEtcValue / GetMgEtcIntValue in both of their modes; the values the
// window system parses further (video modes, device-font names) are parsed as well.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gui/devfont.h"
#include "gui/gal_engines.h"
#include "gui/minigui.h"

namespace {

// The keys the window system reads.
const char* const kKnownKeys[][2] = {
    {"system", "gal_engine"},  {"system", "ial_engine"},  {"system", "mdev0"},
    {"system", "mdev1"},       {"system", "mdev2"},       {"system", "mtype"},
    {"system", "defaultmode"}, {"fbcon", "defaultmode"},  {"shadow", "defaultmode"},
    {"dummy", "defaultmode"},  {"shadow", "real_engine"}, {"event", "timeoutusec"},
    {"event", "repeatusec"},   {"mouse", "dblclicktime"}, {"mouse", "clicktm"},
    {"resinfo", "respath"},    {"kpf", "font_number"},    {"rawbitmapfonts", "font_number"},
};
const char* const kFontSections[] = {"kpf", "rawbitmapfonts"};
// Fonts of a section looked at, and section/key names taken from the input itself.
const int kMaxFonts = 8;
const size_t kMaxOwnKeys = 16;
// Keys also read from the file: the first known ones and the first of the input's own.
const size_t kFileKeys = 2;
// Buffer sizes of the reads: a value is cut to size - 1 characters.
const int kLengths[] = {1, 2, 16, 256};

bool known_result(int rc) {
    return rc == ETC_OK || rc == ETC_FILENOTFOUND || rc == ETC_SECTIONNOTFOUND ||
           rc == ETC_KEYNOTFOUND || rc == ETC_FILEIOFAILED || rc == ETC_INTCONV ||
           rc == ETC_INVALIDOBJ;
}

void check(int rc) {
    if (!known_result(rc))
        abort();
}

// A read into a buffer of exactly len bytes: the value and its terminator fit.
template <typename Read>
std::string read_value(int len, Read read) {
    std::vector<char> value((size_t)len, 'x');
    int rc = read(value.data(), len);
    check(rc);
    if (rc != ETC_OK)
        return std::string();
    if (memchr(value.data(), '\0', value.size()) == nullptr)
        abort();
    return std::string(value.data());
}

void parse_value(const char* section, const char* key, const std::string& value) {
    if (strcmp(key, "defaultmode") == 0) {
        int w = 0, h = 0, depth = 0;
        if (gal_ParseMode(value.c_str(), &w, &h, &depth) == 0 &&
            (w <= 0 || h <= 0 || w > GAL_MAX_SIDE || h > GAL_MAX_SIDE))
            abort();
    }
    if (strncmp(key, "name", 4) == 0 &&
        (strcmp(section, "kpf") == 0 || strcmp(section, "rawbitmapfonts") == 0)) {
        DEVFONT_NAME_PARTS parts;
        if (fontParseDevFontName(value.c_str(), &parts) == 0) {
            (void)fontConvertStyle(parts.style);
            (void)GetCharsetOps(parts.charsets);
            (void)font_GetFontOpsByType(value.c_str());
        }
    }
}

// Every way of reading one key; with from_file also without the loaded copy (each such read
// parses the file once more, so only a few keys do).
void lookup(GHANDLE etc, const char* path, const char* section, const char* key, bool from_file) {
    for (int len : kLengths) {
        std::string v = read_value(
            len, [&](char* out, int n) { return GetValueFromEtc(etc, section, key, out, n); });
        if (v.size() > (size_t)len - 1)
            abort();
        hMgEtc = etc;
        std::string mg =
            read_value(len, [&](char* out, int n) { return GetMgEtcValue(section, key, out, n); });
        hMgEtc = 0;
        if (mg != v)
            abort();  // GetMgEtcValue reads the loaded copy
        parse_value(section, key, v);
    }
    int number = 0;
    check(GetIntValueFromEtc(etc, section, key, &number));
    hMgEtc = etc;
    check(GetMgEtcIntValue(section, key, &number));
    hMgEtc = 0;
    if (!from_file)
        return;

    // Without a loaded copy, the file itself.
    std::string file_value = read_value(
        256, [&](char* out, int n) { return GetValueFromEtcFile(path, section, key, out, n); });
    std::string mg_file =
        read_value(256, [&](char* out, int n) { return GetMgEtcValue(section, key, out, n); });
    std::string loaded = read_value(
        256, [&](char* out, int n) { return GetValueFromEtc(etc, section, key, out, n); });
    if (file_value != loaded || mg_file != loaded)
        abort();
    check(GetIntValueFromEtcFile(path, section, key, &number));
    check(GetMgEtcIntValue(section, key, &number));
}

// Up to kMaxOwnKeys section/key pairs named by the input's own lines.
std::vector<std::pair<std::string, std::string>> own_keys(const uint8_t* data, size_t size) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    size_t pos = 0;
    while (pos < size && keys.size() < kMaxOwnKeys) {
        const uint8_t* nl = (const uint8_t*)memchr(data + pos, '\n', size - pos);
        size_t end = nl ? (size_t)(nl - data) : size;
        std::string line((const char*)data + pos, end - pos);
        pos = end + 1;
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        if (line[b] == '[') {
            size_t close = line.find(']', b);
            if (close != std::string::npos)
                section = line.substr(b + 1, close - b - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            keys.emplace_back(section, line.substr(b, eq > b ? eq - b : 0));
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = fuzz_input_path(data, size);
    GHANDLE etc = LoadEtcFile(path);
    if (etc == 0)
        return 0;
    snprintf(ETCFILEPATH, sizeof ETCFILEPATH, "%s", path);
    hMgEtc = 0;

    size_t n = 0;
    for (const auto& k : kKnownKeys)
        lookup(etc, path, k[0], k[1], n++ < kFileKeys);
    for (const char* section : kFontSections) {
        int number = 0;
        if (GetIntValueFromEtc(etc, section, "font_number", &number) != ETC_OK)
            continue;
        for (int i = 0; i < number && i < kMaxFonts; i++) {
            char key[32];
            snprintf(key, sizeof key, "name%d", i);
            lookup(etc, path, section, key, false);
            snprintf(key, sizeof key, "fontfile%d", i);
            lookup(etc, path, section, key, false);
        }
    }
    n = 0;
    for (const auto& k : own_keys(data, size))
        lookup(etc, path, k.first.c_str(), k.second.c_str(), n++ < kFileKeys);

    ETCFILEPATH[0] = '\0';
    if (UnloadEtcFile(etc) != ETC_OK || UnloadEtcFile(etc) != ETC_INVALIDOBJ)
        abort();
    char value[16];
    if (GetValueFromEtc(etc, "system", "gal_engine", value, sizeof value) != ETC_INVALIDOBJ)
        abort();  // a stale handle is refused
    return 0;
}
