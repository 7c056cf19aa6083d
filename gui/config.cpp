// The configuration file reader: "[section]" lines, "key=value" lines, '#' and ';' comments.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/minigui.h"

// Emptied and then filled by mg_LocateCfgFile; GetMgEtcValue and GetMgEtcIntValue parse this path
// again on each call when hMgEtc is 0.
char ETCFILEPATH[MAX_PATH + 1];
// When nonzero, GetMgEtcValue and GetMgEtcIntValue read from this loaded handle instead of
// ETCFILEPATH.
GHANDLE hMgEtc;

namespace {

// Keys stay in file order and duplicates are kept; Lookup returns the first one.
struct EtcSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
};

struct EtcFile {
    std::vector<EtcSection> sections;
};

// Loaded configurations, so that a stale or foreign handle is refused instead of followed.
std::mutex etc_lock;
// Holds each address LoadEtcFile returned that is not yet unloaded; read and changed only under
// etc_lock.
std::set<EtcFile*> etc_loaded;

// Spaces and tabs are stripped at both ends, CR and LF only at the end, so CRLF files parse like
// LF files.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        e--;
    return s.substr(b, e - b);
}

// ETC_OK with *out filled, ETC_FILENOTFOUND or ETC_FILEIOFAILED.
int ParseFile(const char* path, EtcFile* out) {
    FILE* f = fopen(path, "r");
    // errno from the failed fopen tells a missing file apart from any other failure.
    if (!f)
        return errno == ENOENT || errno == ENOTDIR ? ETC_FILENOTFOUND : ETC_FILEIOFAILED;
    std::string text;
    char buf[4096];
    size_t n;
    // The whole file is read into memory before any line is parsed.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
        return ETC_FILEIOFAILED;

    EtcSection* cur = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        // Skips the newline; a last line without one ends at text.size() and is still parsed.
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // Text after ']' is ignored, so "[a] x" names section "a". A line with no ']' leaves
            // cur unchanged, so the keys that follow go to the previous section.
            size_t close = line.find(']');
            if (close == std::string::npos)
                continue;  // not a section line
            out->sections.push_back(EtcSection{Trim(line.substr(1, close - 1)), {}});
            // cur is reset after every push_back, so a reallocation of sections never leaves it
            // pointing at freed memory.
            cur = &out->sections.back();
            continue;
        }
        size_t eq = line.find('=');
        // Keys before the first section line are dropped.
        if (eq == std::string::npos || !cur)
            continue;
        // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
        std::string key = Trim(line.substr(0, eq));
        if (key.empty())
            continue;
        cur->keys.emplace_back(key, Trim(line.substr(eq + 1)));
    }
    return ETC_OK;
}

// The first section of that name, then the first key of that name in it.
int Lookup(const EtcFile& etc, const char* section, const char* key, const std::string** value) {
    // When the first section of the name lacks the key, the result is ETC_KEYNOTFOUND; later
    // sections of the same name are not searched.
    for (const EtcSection& s : etc.sections) {
        if (s.name != section)
            continue;
        for (const auto& kv : s.keys) {
            if (kv.first == key) {
                *value = &kv.second;
                return ETC_OK;
            }
        }
        return ETC_KEYNOTFOUND;
    }
    return ETC_SECTIONNOTFOUND;
}

int CopyValue(const std::string& v, char* value, int len) {
    // Copies at most len-1 bytes and always terminates; len is at least 1 after BadArgs. With len
    // 4, "hello" becomes "hel", still ETC_OK.
    size_t n = v.size() < (size_t)(len - 1) ? v.size() : (size_t)(len - 1);
    memcpy(value, v.data(), n);
    value[n] = '\0';
    return ETC_OK;
}

int ToInt(const char* text, int* value) {
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8; leading blanks are skipped by strtol, trailing
    // blanks below.
    long v = strtol(text, &end, 0);
    // The INT range check matters where long is wider than int.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return ETC_INTCONV;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0')
        return ETC_INTCONV;
    *value = (int)v;
    return ETC_OK;
}

bool BadArgs(const char* section, const char* key, const char* value, int len) {
    return !section || !key || !value || len <= 0;
}

bool Readable(const char* path) {
    return access(path, R_OK) == 0;
}

bool Store(const std::string& path) {
    // A path too long leaves ETCFILEPATH as it was.
    if (path.size() > MAX_PATH)
        return false;
    memcpy(ETCFILEPATH, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

GHANDLE LoadEtcFile(const char* file) {
    if (!file)
        return 0;
    EtcFile* etc = new EtcFile;
    // Any parse failure gives 0, so the caller cannot tell a missing file from an I/O error.
    if (ParseFile(file, etc) != ETC_OK) {
        delete etc;
        return 0;
    }
    std::lock_guard<std::mutex> g(etc_lock);
    etc_loaded.insert(etc);
    return (GHANDLE)etc;
}

int UnloadEtcFile(GHANDLE hEtc) {
    EtcFile* etc = (EtcFile*)hEtc;
    {
        std::lock_guard<std::mutex> g(etc_lock);
        // Erasing before delete means a second unload of the same handle returns ETC_INVALIDOBJ
        // instead of freeing twice.
        if (!etc || etc_loaded.erase(etc) == 0)
            return ETC_INVALIDOBJ;
    }
    delete etc;
    return ETC_OK;
}

int GetValueFromEtc(GHANDLE hEtc, const char* section, const char* key, char* value, int len) {
    if (BadArgs(section, key, value, len))
        return ETC_INVALIDOBJ;
    EtcFile* etc = (EtcFile*)hEtc;
    // The lock is held through the lookup and the copy, so an UnloadEtcFile on another thread
    // cannot free the record mid-read.
    std::lock_guard<std::mutex> g(etc_lock);
    if (!etc || etc_loaded.count(etc) == 0)
        return ETC_INVALIDOBJ;
    const std::string* v = nullptr;
    int rc = Lookup(*etc, section, key, &v);
    return rc == ETC_OK ? CopyValue(*v, value, len) : rc;
}

int GetValueFromEtcFile(const char* file, const char* section, const char* key, char* value,
                        int len) {
    if (!file || BadArgs(section, key, value, len))
        return ETC_INVALIDOBJ;
    // The file is parsed again on every call and the record is discarded on return.
    EtcFile etc;
    int rc = ParseFile(file, &etc);
    if (rc != ETC_OK)
        return rc;
    const std::string* v = nullptr;
    rc = Lookup(etc, section, key, &v);
    return rc == ETC_OK ? CopyValue(*v, value, len) : rc;
}

int GetIntValueFromEtc(GHANDLE hEtc, const char* section, const char* key, int* value) {
    // Values longer than 63 characters are truncated before the conversion.
    char text[64];
    if (!value)
        return ETC_INVALIDOBJ;
    int rc = GetValueFromEtc(hEtc, section, key, text, sizeof text);
    return rc == ETC_OK ? ToInt(text, value) : rc;
}

int GetIntValueFromEtcFile(const char* file, const char* section, const char* key, int* value) {
    char text[64];
    if (!value)
        return ETC_INVALIDOBJ;
    int rc = GetValueFromEtcFile(file, section, key, text, sizeof text);
    return rc == ETC_OK ? ToInt(text, value) : rc;
}

int GetMgEtcValue(const char* section, const char* key, char* value, int len) {
    if (hMgEtc)
        return GetValueFromEtc(hMgEtc, section, key, value, len);
    if (ETCFILEPATH[0] == '\0')
        return ETC_FILENOTFOUND;
    return GetValueFromEtcFile(ETCFILEPATH, section, key, value, len);
}

int GetMgEtcIntValue(const char* section, const char* key, int* value) {
    if (hMgEtc)
        return GetIntValueFromEtc(hMgEtc, section, key, value);
    if (ETCFILEPATH[0] == '\0')
        return ETC_FILENOTFOUND;
    return GetIntValueFromEtcFile(ETCFILEPATH, section, key, value);
}

// Search order: MG_CFG_FILE, then MiniGUI.cfg in the working directory, then ~/.MiniGUI.cfg, then
// the two system paths. FALSE when none is readable or the chosen path exceeds MAX_PATH.
BOOL mg_LocateCfgFile(void) {
    ETCFILEPATH[0] = '\0';
    const char* named = getenv("MG_CFG_FILE");
    if (named && *named)
        return Readable(named) && Store(named);  // a named file is the only one looked at
    if (Readable("MiniGUI.cfg")) {
        char cwd[MAX_PATH + 1];
        // The absolute path is stored, so a later chdir does not change which file is read; the
        // relative name is used only when getcwd fails.
        if (getcwd(cwd, sizeof cwd))
            return Store(std::string(cwd) + "/MiniGUI.cfg");
        return Store("MiniGUI.cfg");
    }
    const char* home = getenv("HOME");
    if (home && *home) {
        std::string path = std::string(home) + "/.MiniGUI.cfg";
        if (Readable(path.c_str()))
            return Store(path);
    }
    for (const char* path : {"/usr/local/etc/MiniGUI.cfg", "/etc/MiniGUI.cfg"}) {
        if (Readable(path))
            return Store(path);
    }
    return FALSE;
}
