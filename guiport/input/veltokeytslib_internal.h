// Internals of the input engine "veltokeytslib" that its tests and fuzz targets reach: the
// key-layout tokenizer, the key table and a view of the engine state.
#ifndef GUIPORT_INPUT_VELTOKEYTSLIB_INTERNAL_H
#define GUIPORT_INPUT_VELTOKEYTSLIB_INTERNAL_H

#include <stddef.h>

// The key-layout file read at start-up.
#define VELTOKEYTSLIB_LAYOUT_FILE "/etc/velto-keyboard.kl"
// Entries of the key table and length of the key-state array.
#define VELTOKEYTSLIB_NR_KEYS 8
#define VELTOKEYTSLIB_KEY_STATE_LEN 138
// Touch is no longer watched after this many waits in a row that reported the touch device
// ready while tslib gave no sample for it, took nothing from it and left it readable.
#define VELTOKEYTSLIB_TOUCH_IDLE_LIMIT 64
// Reads of one touch update while tslib gives 0 samples (it took a report and a filter dropped
// it).
#define VELTOKEYTSLIB_TOUCH_READS_PER_PASS 64
// Touch is no longer watched either when tslib takes more than this many reports within one
// second without giving a sample (a flood of data that is no touch report): more than a 64 KiB
// buffer holds of 5-byte reports, and far faster than a touch controller reports.
#define VELTOKEYTSLIB_TOUCH_FLOOD_LIMIT 16384

// One row of the key table.
struct KeyLayoutEntry {
    int code;          // Linux key code; 0 until the key-layout file sets it
    const char* name;  // key name in the key-layout file
    int scancode;      // the library's scancode for this key
};

// Key-layout text: words separated by blanks, tabs and line ends, taken three at a time (a
// word that is not used, kept to 15 characters; a decimal key code; a key name, kept to 31
// characters; the rest of a longer word is dropped). A triple whose name equals an entry's
// name (exactly) sets that entry's code; a later triple replaces an earlier one. A triple
// whose code is not a decimal number within int is skipped whole; an incomplete last triple
// is ignored. The streaming form takes the text in pieces of any size.
struct KeyLayoutParser {
    KeyLayoutEntry* table;
    int count;
    int field;        // word of the triple being read: 0, 1 (the code) or 2 (the name)
    size_t len;       // characters of the current word so far (stops one past what is kept)
    char word[32];    // the kept characters of the current word (fields 0 and 2)
    bool negative;    // the code word: its sign,
    bool digits;      // whether it has digits,
    bool not_number;  // a character that is not a digit, or a value beyond int,
    long long value;  // and its value so far
    bool code_ok;     // the triple's code word was a number
    int code;
    int applied;  // triples that set an entry
};
void veltokeytslib_layout_begin(KeyLayoutParser* p, KeyLayoutEntry* table, int count);
void veltokeytslib_layout_feed(KeyLayoutParser* p, const char* text, size_t len);
// Ends the text; the number of triples that set an entry.
int veltokeytslib_layout_end(KeyLayoutParser* p);
// The whole text at once.
int veltokeytslib_parse_layout(const char* text, size_t len, KeyLayoutEntry* table, int count);

// The key table as the engine starts with it (every code 0), and the engine's own table.
void veltokeytslib_default_table(KeyLayoutEntry table[VELTOKEYTSLIB_NR_KEYS]);
const KeyLayoutEntry* veltokeytslib_key_table(void);

// A copy of the engine state (descriptors and key state), for checks.
struct VeltoKeyTslibView {
    int power_key_fd;
    int normal_key_fd;
    int touch_fd;
    bool ts_open;
    int current_key;
    int swallow_release;
    int click_time;
    int reversed;
    int screen_width;
    int screen_height;
    int mouse_enabled;
};
VeltoKeyTslibView veltokeytslib_view(void);

#endif
