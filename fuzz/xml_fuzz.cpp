// Fuzz target: the language-file reader. The input is read into lines as XmlParser::loadFile
// reads its fixed path (fgets of 256 bytes, up to the first NUL), parsed, and every name
// found is looked up; readLine reads the same bytes once more.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/xml_parser.h"

namespace {

const int kLineBufferSize = 256;
const int kMaxReadLines = 4096;

FILE* open_input(const uint8_t* data, size_t size) {
    static char empty[1];
    return size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(empty, 1, "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XmlParser parser;
    FILE* file = open_input(data, size);
    if (file == nullptr)
        return 0;
    char buffer[kLineBufferSize];
    for (;;) {
        const char* read = fgets(buffer, kLineBufferSize, file);
        if (feof(file) || ferror(file) || read == nullptr)
            break;
        parser.lines.emplace_back(buffer);
    }
    if (parser.parse() == 1) {
        for (const auto& entry : parser.strings) {
            std::string out;
            parser.getString(entry.first, out);
            if (out != entry.second || out.size() > 255)
                abort();
        }
        for (const auto& entry : parser.stringArrays) {
            std::vector<std::string> out;
            parser.getStringArray(entry.first, out);
            if (out != entry.second)
                abort();
        }
        std::string missing = "unchanged";
        parser.getString("no such name \x01", missing);
        if (missing != "unchanged" && parser.strings.count("no such name \x01") == 0)
            abort();
        // A second parse of the same lines gives the same maps.
        XmlParser again;
        again.lines = parser.lines;
        if (again.parse() != 1 || again.strings != parser.strings ||
            again.stringArrays != parser.stringArrays)
            abort();
    }

    rewind(file);
    char* line = nullptr;
    size_t capacity = 0;
    for (int i = 0; i < kMaxReadLines; i++) {
        int got = readLine(&line, &capacity, file);
        if (got < 0)
            break;
        if ((size_t)got > capacity)
            abort();
    }
    free(line);
    fclose(file);
    return 0;
}
