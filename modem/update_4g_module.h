// The modem updater: finds the modem firmware in the package directory, stops the camera
// application, waits for the modem's USB serial port, sets and confirms the modem's "BOOT" flag
// over AT commands, runs the flashing tool "sml" up to three times after reset pulses, and
// reports the outcome once to the progress window. It prints nothing.
#ifndef MODEM_UPDATE_4G_MODULE_H
#define MODEM_UPDATE_4G_MODULE_H

#include <string>
#include <vector>

#include "gui/window.h"

class Update4GModule {
  public:
    // Keeps hwnd as the window the worker reports to; no port open; the default package
    // directory "/mnt/extsd/.tmp/.net_4g_version/".
    explicit Update4GModule(HWND hwnd);
    // Forgets the port without closing it (the program never destroys the object).
    ~Update4GModule();

    // Starts the worker on this object and returns 0 at once. dir must be set before.
    int start();
    // The worker: object is the Update4GModule. Returns null.
    static void* startUpdate4GModuleThread(void* object);

    // One reset pulse on the modem's reset control: 1, 200 ms, 0.
    void resetModem();
    // Runs command through the shell: 0 only when it ended normally with status 0, else -1.
    int runCommand(const std::string& command);
    // Appends the names in directory that end in ".bin" and do not begin with ".", in listing
    // order: 0 when one was added, -1 when none was or the directory cannot be opened.
    int findBinFiles(std::vector<std::string>& list, const std::string& directory);

    // ---- The modem port ----
    // 1 when one of /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyUSB2 exists.
    int hasSerialPort();
    // The node opened read-write, no controlling terminal, blocking again once open; -1.
    int openPort(const char* path);
    // Raw line settings: speed 2400, 4800 or 115200 (anything else 9600), 7 or 8 data bits
    // (anything else 5), parity 'N', 'O' or 'E', 1 or 2 stop bits, VMIN = VTIME = 0; unread
    // input dropped. 0, or -1 (nothing changed) when the descriptor is no terminal or the
    // settings cannot be applied.
    int configurePort(int fd, int speed, int bits, char parity, int stop);
    // The first node that opens, set up at 115200 8N1 into fd: 0, or -1 with fd at -1.
    int openModemPort();
    // Closes fd when open; always 0.
    int closePort();
    // One read of at most size bytes: the count (0 when nothing has arrived), or -1.
    int readPort(int fd, unsigned char* buffer, int size);
    // One write: 0 when it was accepted (also in part), -1 when it failed.
    int writePort(int fd, const unsigned char* data, int length);

    HWND hwnd;
    int fd;
    std::string dir;

  private:
    void drainInput();
    int exchange(const char* command, unsigned char* reply, int size);
    int collectReply(unsigned char* reply, int size);
    bool handshake();
};

#endif
