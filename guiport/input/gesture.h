// The device's event translation: low-level events to desktop messages, with touch gestures
// (direction and speed in MSG_MOUSEMOVE, MSG_MOUSE_SCROLL, MSG_MOUSE_FLING).
#ifndef GUIPORT_INPUT_GESTURE_H
#define GUIPORT_INPUT_GESTURE_H

#include "gui/ial.h"

// Direction codes in the low 16 bits of the gesture word.
#define MOUSE_DIR_UP 1
#define MOUSE_DIR_DOWN 2
#define MOUSE_DIR_LEFT 3
#define MOUSE_DIR_RIGHT 4

namespace guiport {

// Translates one low-level event into messages on the desktop queue; the library's event
// thread calls it in place of its own ParseEvent once the port is linked.
void ParseEvent(PLWEVENT lwe);

}  // namespace guiport

#endif
