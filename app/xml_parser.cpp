// Language strings: reads the language file line by line and files its named texts and text
// lists.
#include "app/xml_parser.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

// fgets-sized reads: at most 255 bytes and the terminator.
const int kLineBufferSize = 256;
// A cut is copied through a buffer of this size, so at most 255 bytes are taken.
const size_t kCutBufferSize = 256;
const size_t kFirstLineCapacity = 35;

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Lines are tested as the cuts read them: up to the first NUL.
bool contains(const char* line, const char* tag) {
    return strstr(line, tag) != nullptr;
}

// An array's opening tag and, after it, its closing tag on one line.
bool isOneLineArray(const char* line) {
    const char* closing = strstr(line, "</string-array");
    const char* opening = strstr(line, "<string-array");
    return closing != nullptr && opening != nullptr && opening < closing;
}

// Makes room for size bytes; on failure the buffer and capacity stay as they were.
bool growTo(char** buffer, size_t* capacity, size_t size) {
    char* grown = static_cast<char*>(realloc(*buffer, size));
    if (grown == nullptr) {
        return false;
    }
    *buffer = grown;
    *capacity = size;
    return true;
}

}  // namespace

std::string getLanguageFilePath() {
    return "/usr/share/minigui/res/lang/zh-CN.xml";
}

XmlParser::XmlParser() = default;

XmlParser::~XmlParser() = default;

void XmlParser::loadFile() {
    const std::string path = getLanguageFilePath();
    if (!fileExists(path.c_str())) {
        return;
    }
    FileHandle file(fopen(path.c_str(), "r"));
    if (!file) {
        return;
    }
    lines.clear();
    char buffer[kLineBufferSize];
    for (;;) {
        const char* read = fgets(buffer, kLineBufferSize, file.get());
        if (feof(file.get()) || ferror(file.get()) || read == nullptr) {
            break;
        }
        lines.emplace_back(buffer);  // up to the first NUL
    }
    file.reset();
    parse();
}

int XmlParser::parse() {
    if (lines.size() < 2 || !contains(lines[1].c_str(), "<resources>")) {
        return 0;
    }
    strings.clear();
    stringArrays.clear();
    // Each entry is filed under the name on its own line or its array's opening line, never
    // under a name left from another line: a line whose cut fails (a delimiter missing) adds
    // nothing, an array whose opening line has no name is dropped, a string line inside an
    // array files that string alone, and item and closing lines outside an array add nothing.
    // An opening line inside an array starts a new array; the unclosed one is dropped. A line
    // with an opening tag before its closing tag is a whole array with no items: it is filed
    // under its own name, like a string line, and leaves an open array open.
    bool inArray = false;
    bool namedArray = false;
    std::string arrayName;
    std::vector<std::string> items;
    for (const std::string& entry : lines) {
        const char* line = entry.c_str();
        if (contains(line, "<string name=")) {
            std::string name;
            std::string text;
            if (extractBetween(line, "\"", name) != nullptr &&
                extractBetween(line, ">", "<", text) != nullptr) {
                strings.emplace(std::move(name), std::move(text));
            }
        } else if (isOneLineArray(line)) {
            std::string name;
            if (extractBetween(line, "\"", name) != nullptr) {
                stringArrays.emplace(std::move(name), std::vector<std::string>());
            }
        } else if (contains(line, "</string-array")) {
            if (inArray && namedArray) {
                stringArrays.emplace(arrayName, items);
            }
            items.clear();
            inArray = false;
        } else if (contains(line, "<string-array")) {
            inArray = true;
            namedArray = extractBetween(line, "\"", arrayName) != nullptr;
            items.clear();
        } else if (contains(line, "<item>")) {
            std::string text;
            if (inArray && extractBetween(line, ">", "<", text) != nullptr) {
                items.push_back(std::move(text));
            }
        }
    }
    return 1;
}

void XmlParser::getString(const std::string& name, std::string& out) const {
    const auto found = strings.find(name);
    if (found != strings.end()) {
        out = found->second;
    }
}

void XmlParser::getStringArray(const std::string& name, std::vector<std::string>& out) const {
    const auto found = stringArrays.find(name);
    if (found != stringArrays.end()) {
        out = found->second;
    }
}

int fileExists(const char* path) {
    return path != nullptr && access(path, F_OK) == 0 ? 1 : 0;
}

const char* extractBetween(const char* text, const char* open, const char* close,
                           std::string& out) {
    if (text == nullptr || open == nullptr || close == nullptr || *open == '\0' || *close == '\0') {
        return nullptr;
    }
    const char* found = strstr(text, open);
    if (found == nullptr) {
        return nullptr;
    }
    const char* start = found + 1;
    const char* end = strstr(start, close);
    if (end == nullptr) {
        return nullptr;
    }
    char cut[kCutBufferSize];
    size_t length = static_cast<size_t>(end - start);
    if (length > kCutBufferSize - 1) {
        length = kCutBufferSize - 1;
    }
    memcpy(cut, start, length);
    cut[length] = '\0';
    out.assign(cut, length);
    return start;
}

const char* extractBetween(const char* text, const char* delimiter, std::string& out) {
    return extractBetween(text, delimiter, delimiter, out);
}

int readLine(char** buffer, size_t* capacity, FILE* file) {
    if (buffer == nullptr || capacity == nullptr || file == nullptr) {
        return -1;
    }
    if (*buffer == nullptr) {
        char* fresh = static_cast<char*>(malloc(kFirstLineCapacity));
        if (fresh == nullptr) {
            return -1;
        }
        fresh[0] = '\0';
        *buffer = fresh;
        *capacity = kFirstLineCapacity;
    }
    size_t stored = 0;
    for (;;) {
        const int ch = fgetc(file);
        if (ch == EOF) {
            return stored == 0 ? -1 : static_cast<int>(stored);
        }
        if (ch == '\n') {
            if (*capacity < stored + 1 && !growTo(buffer, capacity, 2)) {
                return -1;  // only a caller's buffer of capacity 0 gets here
            }
            (*buffer)[stored] = '\0';
            return static_cast<int>(stored + 1);
        }
        const size_t k = stored + 1;
        // A failed growth, or a line too long for the result, keeps what is stored and
        // leaves the character in the stream.
        if (k >= static_cast<size_t>(INT_MAX) ||
            (*capacity < k + 1 && !growTo(buffer, capacity, 2 * k))) {
            ungetc(ch, file);
            return -1;
        }
        (*buffer)[stored] = static_cast<char>(ch);
        stored = k;
        (*buffer)[stored] = '\0';
    }
}
