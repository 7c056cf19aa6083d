// The font-type table: the library's own raw-bitmap engine and the types that ports add.
#include <string.h>

#include "gui/devfont.h"

// Null-terminated list, searched from the front. The extra element keeps a terminator even after
// MAX_FONT_TYPES entries.
FONTOPS_INFO __mg_fontops_infos[MAX_FONT_TYPES + 1] = {
    {"rbf", &__mg_rbf_ops},
};

// Types are told apart by their first three characters only, so a type whose prefix is already
// listed is refused. The type pointer itself is stored, not the characters.
int font_AddFontOps(const char* type, FONTOPS* ops) {
    if (type == NULL || strlen(type) < 3 || ops == NULL) {
        return -1;
    }
    int n = 0;
    while (__mg_fontops_infos[n].type != NULL) {
        if (strncmp(__mg_fontops_infos[n].type, type, 3) == 0) {
            return -1;
        }
        ++n;
    }
    if (n >= MAX_FONT_TYPES) {
        return -1;
    }
    // All n entries and the terminator move up one place so the new type goes first. The check n <
    // MAX_FONT_TYPES keeps the terminator inside the array.
    memmove(&__mg_fontops_infos[1], &__mg_fontops_infos[0], (size_t)(n + 1) * sizeof(FONTOPS_INFO));
    __mg_fontops_infos[0].type = type;
    __mg_fontops_infos[0].fontops = ops;
    return 0;
}

FONTOPS* font_GetFontOpsByType(const char* name) {
    if (name == NULL || strlen(name) < 3) {
        return NULL;
    }
    for (FONTOPS_INFO* info = __mg_fontops_infos; info->type != NULL; ++info) {
        if (strncmp(info->type, name, 3) == 0) {
            return info->fontops;
        }
    }
    return NULL;
}
