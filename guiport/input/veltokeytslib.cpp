// Placeholder until the engine lands: no devices, waits end at their time-out.
#include "guiport/input/veltokeytslib.h"

#include <string.h>

namespace {

char key_state[138];

int Nothing() {
    return 0;
}
void NoXY(int* x, int* y) {
    *x = 0;
    *y = 0;
}
const char* KeyState() {
    return key_state;
}
int Wait(int, int, fd_set*, fd_set* out, fd_set* except, struct timeval* timeout) {
    return select(0, nullptr, out, except, timeout) < 0 ? -1 : 0;
}

INPUT MakeRecord() {
    INPUT in;
    memset(&in, 0, sizeof in);
    in.id = "veltokeytslib";
    in.init_input = InitVELTOKeyTSLibInput;
    in.term_input = TermVELTOKeyTSLibInput;
    return in;
}

}  // namespace

INPUT veltokeytslib_inputs[1] = {MakeRecord()};

int InitVELTOKeyTSLibInput(INPUT* input, const char*, const char*) {
    input->update_mouse = Nothing;
    input->get_mouse_xy = NoXY;
    input->get_mouse_button = Nothing;
    input->update_keyboard = Nothing;
    input->get_keyboard_state = KeyState;
    input->wait_event = Wait;
    input->enable_mouse = enable_mouse;
    return 1;
}

void TermVELTOKeyTSLibInput(void) {}

void enable_mouse(int) {}
