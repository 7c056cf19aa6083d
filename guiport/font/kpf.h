// The kpf bitmap-font engine: UFL font files, plain or packed as the first entry of a 7z archive.
#ifndef GUIPORT_FONT_KPF_H
#define GUIPORT_FONT_KPF_H

#include "gui/font.h"

// Font operations of the engine, registered under the font type "kpf".
extern FONTOPS __mg_kpf_ops;

#endif
