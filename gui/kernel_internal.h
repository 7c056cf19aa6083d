// Internals of the window-system kernel shared by its sources (start-up, windows and messages,
// timers, input layer). Not for use outside gui/.
#ifndef GUI_KERNEL_INTERNAL_H
#define GUI_KERNEL_INTERNAL_H

#include "gui/common.h"

namespace gui_kernel {

// Message queues, windows, timers: called by InitGUI and TerminateGUI on the GUI thread.
bool StartWindowing();  // desktop queue, desktop and timer threads
// Ends the desktop and timer threads, releases waiting senders, waits for threads blocked in
// GetMessage to leave, frees every window, timer and queue.
void StopWindowing();

// The tick count now (10 ms since start-up); also brings __mg_timer_counter up to date.
DWORD RefreshTicks();
void ResetTicks();

// Input layer.
void ResetInputState();
// Interrupts the library's own input engine's wait (used when stopping the event thread).
void WakeEventLoop();
}  // namespace gui_kernel

#endif
