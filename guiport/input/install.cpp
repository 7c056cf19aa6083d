// Puts the engine table and the gesture translation into the library's input layer when the
// port is linked into a program, before main runs.
#include "guiport/input/gesture.h"
#include "guiport/input/veltokeytslib.h"

namespace {

struct InstallInput {
    InstallInput() {
        mg_SetIALEngines(veltokeytslib_inputs, 1);
        mg_SetEventParser(guiport::ParseEvent);
    }
} install_input;

}  // namespace
