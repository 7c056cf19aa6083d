// The modem's AT command port: presence of the USB serial nodes, open, raw set-up, read, write,
// close.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "modem/update_4g_module.h"

namespace {

// hasSerialPort and openModemPort both try these in this order; the first one that opens is used.
const char* const kPorts[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};

// Any speed not listed maps to B9600; e.g. 57600 gets 9600.
speed_t lineSpeed(int speed) {
    switch (speed) {
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 115200:
            return B115200;
        default:
            return B9600;
    }
}

}  // namespace

// Only existence is tested; the node may still fail to open.
int Update4GModule::hasSerialPort() {
    for (const char* port : kPorts) {
        if (access(port, F_OK) == 0)
            return 1;
    }
    return 0;
}

int Update4GModule::openPort(const char* path) {
    // O_NONBLOCK keeps the open from waiting on the modem control lines; it is cleared again at
    // 377.
    int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port < 0)
        return -1;
    if (port == 0) {
        // Only when standard input was closed: not taken as the modem port. /dev/null takes
        // descriptor 0 (closing the port there), so the next open gets a usable one.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // dup2 puts /dev/null on descriptor 0, which closes the port; if /dev/null cannot be
        // opened, the port is closed directly.
        if (null > 0) {
            dup2(null, 0);
            close(null);
        } else {
            close(port);
        }
        return -1;
    }
    // Clearing the status flags makes I/O blocking; O_CLOEXEC is a descriptor flag, so it stays.
    fcntl(port, F_SETFL, 0);
    return port;
}

int Update4GModule::configurePort(int port, int speed, int bits, char parity, int stop) {
    struct termios current;
    // tcgetattr only checks that the descriptor is a terminal. raw starts from zero, so every
    // setting not set below is cleared.
    if (tcgetattr(port, &current) != 0)
        return -1;
    struct termios raw = {};
    raw.c_cflag = CREAD | CLOCAL;
    raw.c_cflag |= bits == 7 ? CS7 : bits == 8 ? CS8 : CS5;
    switch (parity) {
        case 'N':
            raw.c_cflag &= ~PARENB;
            break;
        case 'O':
            raw.c_cflag |= PARENB | PARODD;
            raw.c_iflag |= INPCK | ISTRIP;
            break;
        case 'E':
            raw.c_cflag |= PARENB;
            raw.c_cflag &= ~PARODD;
            raw.c_iflag |= INPCK | ISTRIP;
            break;
        default:
            break;
    }
    cfsetispeed(&raw, lineSpeed(speed));
    cfsetospeed(&raw, lineSpeed(speed));
    if (stop == 2)
        raw.c_cflag |= CSTOPB;
    else
        raw.c_cflag &= ~CSTOPB;
    // With VMIN = VTIME = 0, read returns at once with whatever has arrived, or 0, so callers
    // poll.
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    tcflush(port, TCIFLUSH);
    return tcsetattr(port, TCSANOW, &raw) == 0 ? 0 : -1;
}

int Update4GModule::openModemPort() {
    for (const char* port : kPorts) {
        // fd takes each attempt's result, so after the loop it holds the first success or the last
        // -1.
        fd = openPort(port);
        if (fd != -1)
            break;
    }
    if (fd == -1)
        return -1;
    if (configurePort(fd, 115200, 8, 'N', 1) == 0)
        return 0;
    close(fd);
    fd = -1;
    return -1;
}

int Update4GModule::closePort() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    return 0;
}

int Update4GModule::readPort(int port, unsigned char* buffer, int size) {
    if (port < 0)
        return -1;
    ssize_t n = read(port, buffer, static_cast<size_t>(size > 0 ? size : 0));
    return n < 0 ? -1 : static_cast<int>(n);
}

int Update4GModule::writePort(int port, const unsigned char* data, int length) {
    if (port < 0)
        return -1;
    ssize_t n = write(port, data, static_cast<size_t>(length > 0 ? length : 0));
    // A partial write also gives 0; the byte count is not passed back.
    return n < 0 ? -1 : 0;
}
