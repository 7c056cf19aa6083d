// The process entry: starts the window system, runs the GUI entry, shuts the system down.
#include "app/ota_window.h"
#include "gui/minigui.h"

int main(int argc, char* argv[]) {
    if (InitGUI(argc, argv) != 0)
        return 1;
    int r = MiniGUIMain(argc, const_cast<const char**>(argv));
    TerminateGUI(r);
    return r;
}
