// ota-mkfont: makes a UFL bitmap font from a GNU Unifont .hex file, optionally packed with 7zz.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/mkfont/ufl_writer.h"

namespace {

const char kUsage[] =
    "usage: ota-mkfont -o FONT [-i HEX] [-r FIRST-LAST]... [--gap N]\n"
    "                  [--7z ARCHIVE [--method M[,M...]]]\n"
    "  -i, --hex FILE      glyph source (default /usr/share/unifont/unifont.hex)\n"
    "  -r, --range A-B     hexadecimal code range to include, repeatable (default 0020-007E)\n"
    "  -o, --output FONT   the UFL font to write\n"
    "      --gap N         missing codes a section may span before a new one starts (default 16)\n"
    "      --7z ARCHIVE    also pack FONT as the only entry of ARCHIVE with 7zz\n"
    "      --method LIST   7zz coders for the archive, e.g. LZMA2 or BCJ2,LZMA (default LZMA2)\n";

// Returns the exit status 1, so callers can write `return fail(...)` directly.
int fail(const std::string& message) {
    fprintf(stderr, "ota-mkfont: %s\n", message.c_str());
    return 1;
}

// Runs 7zz without a shell: "7zz a -t7z -bso0 -bsp0 -m0=.. ARCHIVE FONT", in FONT's folder so
// the entry is named after the font alone.
int pack(const std::string& archive, const std::string& font, const std::string& methods) {
    // -y answers 7zz's prompts. -bso0 and -bsp0 silence its standard output and progress lines.
    std::vector<std::string> args = {"7zz", "a", "-t7z", "-bso0", "-bsp0", "-y"};
    size_t start = 0;
    int index = 0;
    // The loop runs while start <= size, so a trailing comma or an empty list yields an empty
    // coder and is rejected. For example, "BCJ2,LZMA" gives -m0=BCJ2 -m1=LZMA.
    while (start <= methods.size()) {
        size_t comma = methods.find(',', start);
        std::string m =
            methods.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (m.empty())
            return fail("empty coder in --method");
        args.push_back("-m" + std::to_string(index++) + "=" + m);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::string dir = ".";
    std::string base = font;
    size_t slash = font.rfind('/');
    if (slash != std::string::npos) {
        // "/f.ufl" gives dir "/" and base "f.ufl"; "out/f.ufl" gives dir "out". A bare name stays
        // in ".".
        dir = slash == 0 ? "/" : font.substr(0, slash);
        base = font.substr(slash + 1);
    }
    std::string abs_archive = archive;
    // The child changes into the font's folder before running 7zz. A relative archive path must
    // therefore be anchored to the current directory first, or it would land beside the font.
    if (archive.empty() || archive[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return fail("cannot get the working directory");
        abs_archive = std::string(cwd) + "/" + archive;
    }
    // Removing an old archive makes 7zz's "a" build a fresh one instead of adding to it. A failed
    // unlink, for example when no archive exists yet, is ignored.
    unlink(abs_archive.c_str());
    // After "--", an archive or font name starting with '-' is not read as a 7zz switch.
    args.push_back("--");
    args.push_back(abs_archive);
    args.push_back(base);
    std::vector<char*> argv;
    // argv points into the strings held by args, which stays alive until execvp has run.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Flushing first makes the summary line already printed appear before anything 7zz writes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return fail("cannot start 7zz");
    if (pid == 0) {
        // 126 (chdir failed) and 127 (exec failed) are both non-zero, so the parent reports them
        // as a packing failure.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execvp("7zz", argv.data());
        _exit(127);
    }
    int status = 0;
    // A 7zz killed by a signal also counts as a failure.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("7zz failed to pack " + archive);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string hex = "/usr/share/unifont/unifont.hex";
    std::string output;
    std::string archive;
    std::string methods = "LZMA2";
    std::vector<mkfont::CodeRange> ranges;
    int gap = 16;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Every option except -h takes the next argument as its value. An option standing last,
        // even an unknown one, is reported here.
        if (i + 1 >= argc) {
            fputs(kUsage, stderr);
            return fail("missing value or unknown option: " + opt);
        }
        std::string value = argv[++i];
        if (opt == "-i" || opt == "--hex") {
            hex = value;
        } else if (opt == "-o" || opt == "--output") {
            output = value;
        } else if (opt == "--7z") {
            archive = value;
        } else if (opt == "--method") {
            methods = value;
        } else if (opt == "--gap") {
            char* end = nullptr;
            long g = strtol(value.c_str(), &end, 10);
            // *end rejects trailing characters (e.g. "16x"), and the range is 0 to 0xFFFF.
            if (value.empty() || *end || g < 0 || g > 0xFFFF)
                return fail("bad --gap: " + value);
            gap = (int)g;
        } else if (opt == "-r" || opt == "--range") {
            mkfont::CodeRange r;
            if (!mkfont::parse_range(value, &r))
                return fail("bad code range: " + value);
            ranges.push_back(r);
        } else {
            fputs(kUsage, stderr);
            return fail("unknown option: " + opt);
        }
    }
    if (output.empty()) {
        fputs(kUsage, stderr);
        return fail("no output font given (-o)");
    }
    // Printable ASCII is the default range.
    if (ranges.empty())
        ranges.push_back(mkfont::CodeRange{0x20, 0x7E});

    std::map<uint16_t, mkfont::Glyph> glyphs;
    std::string error;
    if (!mkfont::read_unifont_hex(hex, ranges, &glyphs, &error))
        return fail(error);
    if (glyphs.empty())
        return fail("no glyph of " + hex + " lies in the ranges given");
    std::vector<mkfont::Section> sections = mkfont::choose_sections(glyphs, gap);
    std::vector<uint8_t> font;
    // The height is fixed at 16, the row count of every glyph read_unifont_hex produces. An 8-wide
    // glyph therefore has (8+7)/8*16 = 16 row bytes, and a 16-wide glyph has 32.
    if (!mkfont::build_ufl(16, sections, &font, &error))
        return fail(error);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write((const char*)font.data(), (std::streamsize)font.size());
    out.close();
    // The stream is checked after close, so a failure to open, write or flush is caught.
    if (!out)
        return fail("cannot write " + output);
    printf("ota-mkfont: %s: %zu glyphs, %zu sections, %zu bytes\n", output.c_str(), glyphs.size(),
           sections.size(), font.size());
    // The font file is already written when packing fails; the status is still 1.
    if (!archive.empty() && pack(archive, output, methods) != 0)
        return 1;
    return 0;
}
