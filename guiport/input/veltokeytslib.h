// The input engine "veltokeytslib": the power-key and normal-key input nodes (Linux input
// event devices) and the touch screen through tslib, behind the library's INPUT record.
#ifndef GUIPORT_INPUT_VELTOKEYTSLIB_H
#define GUIPORT_INPUT_VELTOKEYTSLIB_H

#include "gui/ial.h"

// The engine table: its one record, "veltokeytslib".
extern INPUT veltokeytslib_inputs[1];

// Opens the nodes named in the record's mdev0 (power key), mdev1 (normal keys) and the touch
// device (mdev2, or "MG_DOUBLEIAL_ENGINE"), fills the record's slots; 1 always.
int InitVELTOKeyTSLibInput(INPUT* input, const char* mdev, const char* mtype);
// Closes what InitVELTOKeyTSLibInput opened.
void TermVELTOKeyTSLibInput(void);
// Touch input on (non-zero) or off (0); any thread.
void enable_mouse(int enable);

#endif
