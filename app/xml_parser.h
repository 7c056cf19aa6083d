// Language strings: a line-oriented reader of the XML language file with named texts and
// named text lists.
#ifndef APP_XML_PARSER_H
#define APP_XML_PARSER_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

// The fixed path of the language file, "/usr/share/minigui/res/lang/zh-CN.xml".
std::string getLanguageFilePath();

class XmlParser {
  public:
    XmlParser();
    virtual ~XmlParser();

    // Reads the language file into lines (each stored line at most 255 bytes, its newline
    // included) and parses them. A missing or unreadable file changes nothing.
    void loadFile();
    // Rebuilds both maps from lines: 1; 0 when lines are rejected (fewer than two, or the
    // second without "<resources>"), the maps then keep their content.
    int parse();
    // out := the text stored under name; unchanged when there is none.
    void getString(const std::string& name, std::string& out) const;
    // out := the items stored under name; unchanged when there are none.
    void getStringArray(const std::string& name, std::vector<std::string>& out) const;

    std::vector<std::string> lines;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::vector<std::string>> stringArrays;
};

// 1 when path exists (access F_OK), else 0.
int fileExists(const char* path);

// out := the characters between the first occurrence of open in text and the next occurrence
// of close after it (at most 255 bytes). Returns the start of the cut in text, or null with out
// unchanged when a delimiter is missing (an empty delimiter counts as missing).
const char* extractBetween(const char* text, const char* open, const char* close, std::string& out);
// The same with one delimiter for both ends.
const char* extractBetween(const char* text, const char* delimiter, std::string& out);

// Reads one line of any length from file into a heap buffer (allocated when *buffer is null,
// grown with realloc as needed; *capacity follows). The newline is consumed, not stored.
// Returns the characters stored + 1 when a newline ended the line, the characters stored when
// the end of the file did, -1 when nothing could be read or the buffer cannot be allocated.
// When growing fails part-way, the buffer keeps the characters stored so far (terminated) and
// the character that did not fit stays in the stream.
int readLine(char** buffer, size_t* capacity, FILE* file);

#endif
