// Guest-side helper of the system test on a real ARM kernel.
//   ota-vm-helper layout
//       prints the key-layout file ("/etc/velto-keyboard.kl") of the tests
//   ota-vm-helper input NODES_FILE DELAY_MS
//       makes a power-key, a key and a touch device with uinput, writes
//       "power=<node> keys=<node> touch=<node>" to NODES_FILE, waits DELAY_MS, then sends
//       OK and POWER presses and touch strokes until SIGTERM; prints what it sent
//   ota-vm-helper frames GOLDEN_DIR NAME...
//       samples /dev/fb0 until SIGTERM and prints "frame <NAME> seen" for each golden frame
//       GOLDEN_DIR/<NAME>.png that the screen showed, in the order first seen
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/uinput.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_nodes.h"

namespace {

volatile sig_atomic_t stop = 0;

void OnTerm(int) {
    stop = 1;
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool Emit(int fd, int type, int code, int value) {
    struct input_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool Sync(int fd) {
    return Emit(fd, EV_SYN, SYN_REPORT, 0);
}

void SetAbs(int fd, int code, int max) {
    struct uinput_abs_setup abs;
    memset(&abs, 0, sizeof abs);
    abs.code = static_cast<uint16_t>(code);
    abs.absinfo.maximum = max;
    ioctl(fd, UI_ABS_SETUP, &abs);
}

// A uinput device with these keys (and a touch screen's axes when touch is set); its event
// node's path in *node. -1 on failure.
int MakeDevice(const char* name, const std::vector<int>& keys, bool touch, std::string* node) {
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("ota-vm-helper: /dev/uinput");
        return -1;
    }
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    for (int k : keys)
        ioctl(fd, UI_SET_KEYBIT, k);
    if (touch) {
        ioctl(fd, UI_SET_EVBIT, EV_ABS);
        ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
        SetAbs(fd, ABS_X, 1279);
        SetAbs(fd, ABS_Y, 719);
        SetAbs(fd, ABS_PRESSURE, 255);
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    snprintf(setup.name, sizeof setup.name, "%s", name);
    char sysname[64] = {0};
    if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0 ||
        ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) {
        perror("ota-vm-helper: uinput set-up");
        close(fd);
        return -1;
    }
    // The event node appears below the input device's sysfs folder.
    const std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    for (int i = 0; i < 200 && node->empty(); ++i) {
        for (int n = 0; n < 64; ++n) {
            const std::string ev = "event" + std::to_string(n);
            if (access((dir + "/" + ev).c_str(), F_OK) == 0 &&
                access(("/dev/input/" + ev).c_str(), F_OK) == 0) {
                *node = "/dev/input/" + ev;
                break;
            }
        }
        if (node->empty())
            SleepMs(10);
    }
    if (node->empty()) {
        fprintf(stderr, "ota-vm-helper: no event node below %s\n", dir.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

bool Press(int fd, int code) {
    return Emit(fd, EV_KEY, code, 1) && Sync(fd) && Emit(fd, EV_KEY, code, 0) && Sync(fd);
}

// A stroke to the right across the middle of the screen.
bool Stroke(int fd) {
    bool ok = Emit(fd, EV_KEY, BTN_TOUCH, 1);
    for (int x = 600; x <= 700 && ok; x += 20) {
        ok = Emit(fd, EV_ABS, ABS_X, x) && Emit(fd, EV_ABS, ABS_Y, 400) &&
             Emit(fd, EV_ABS, ABS_PRESSURE, 200) && Sync(fd);
        SleepMs(15);
    }
    return ok && Emit(fd, EV_KEY, BTN_TOUCH, 0) && Emit(fd, EV_ABS, ABS_PRESSURE, 0) && Sync(fd);
}

int Input(const char* nodes_file, int delay_ms) {
    const int ok = ota_test::LayoutKeyNamed("OK")->code;
    const int power = ota_test::LayoutKeyNamed("POWER")->code;
    std::vector<int> keys;
    for (const ota_test::LayoutKey& k : ota_test::kLayoutKeys)
        if (k.code != power)
            keys.push_back(k.code);
    std::string power_node, keys_node, touch_node;
    int pfd = MakeDevice("ota-vm power key", {power}, false, &power_node);
    int kfd = MakeDevice("ota-vm keys", keys, false, &keys_node);
    int tfd = MakeDevice("ota-vm touch", {BTN_TOUCH}, true, &touch_node);
    if (pfd < 0 || kfd < 0 || tfd < 0)
        return 1;
    FILE* f = fopen(nodes_file, "w");
    if (!f ||
        fprintf(f, "power=%s keys=%s touch=%s\n", power_node.c_str(), keys_node.c_str(),
                touch_node.c_str()) < 0 ||
        fclose(f) != 0) {
        perror(nodes_file);
        return 1;
    }
    for (int waited = 0; waited < delay_ms && !stop; waited += 10)
        SleepMs(10);
    int presses = 0, strokes = 0, failed = 0;
    for (int i = 0; !stop; ++i) {
        if (i % 4 == 0)
            Press(kfd, ok) ? ++presses : ++failed;
        if (i % 4 == 2)
            Press(pfd, power) ? ++presses : ++failed;
        if (i % 4 == 1)
            Stroke(tfd) ? ++strokes : ++failed;
        SleepMs(250);
    }
    printf("ota-vm-helper: sent %d key presses and %d strokes, %d failed\n", presses, strokes,
           failed);
    for (int fd : {pfd, kfd, tfd}) {
        ioctl(fd, UI_DEV_DESTROY);
        close(fd);
    }
    return failed == 0 && presses > 0 && strokes > 0 ? 0 : 1;
}

// A golden frame as the frame buffer holds it: 0x00RRGGBB words.
bool ReadGolden(const std::string& path, int w, int h, std::vector<uint32_t>* px) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0 &&
              static_cast<int>(image.width) == w && static_cast<int>(image.height) == h;
    png_image_free(&image);
    if (!ok)
        return false;
    px->resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < px->size(); ++i)
        (*px)[i] = static_cast<uint32_t>(rgb[i * 3]) << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2];
    return true;
}

int Frames(const std::string& dir, const std::vector<std::string>& names) {
    int fd = open("/dev/fb0", O_RDONLY | O_CLOEXEC);
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 ||
        ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0 || var.bits_per_pixel != 32) {
        perror("ota-vm-helper: /dev/fb0");
        return 1;
    }
    const int w = static_cast<int>(var.xres), h = static_cast<int>(var.yres);
    const size_t stride = fix.line_length;
    void* map = mmap(nullptr, fix.smem_len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        perror("ota-vm-helper: mmap /dev/fb0");
        return 1;
    }
    std::vector<std::vector<uint32_t>> golden(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!ReadGolden(dir + "/" + names[i] + ".png", w, h, &golden[i])) {
            fprintf(stderr, "ota-vm-helper: %s/%s.png: not a %d x %d PNG\n", dir.c_str(),
                    names[i].c_str(), w, h);
            return 1;
        }
    }
    std::vector<bool> seen(names.size(), false);
    std::vector<uint32_t> now(static_cast<size_t>(w) * h), last;
    int samples = 0;
    while (!stop) {
        const uint8_t* base = static_cast<const uint8_t*>(map) + var.yoffset * stride;
        for (int y = 0; y < h; ++y)
            memcpy(&now[static_cast<size_t>(y) * w], base + y * stride, w * 4u);
        for (uint32_t& p : now)
            p &= 0xffffffu;  // XRGB: the top byte is not shown
        ++samples;
        if (now != last) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (!seen[i] && now == golden[i]) {
                    seen[i] = true;
                    printf("frame %s seen\n", names[i].c_str());
                    fflush(stdout);
                }
            }
            last = now;
        }
        SleepMs(40);
    }
    printf("ota-vm-helper: %d samples of %d x %d\n", samples, w, h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, OnTerm);
    signal(SIGINT, OnTerm);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "layout" && argc == 2) {
        fputs(ota_test::KeyLayoutText().c_str(), stdout);
        return 0;
    }
    if (what == "input" && argc == 4)
        return Input(argv[2], atoi(argv[3]));
    if (what == "frames" && argc >= 4)
        return Frames(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    fputs("usage: ota-vm-helper layout | input NODES_FILE DELAY_MS | frames GOLDEN_DIR NAME...\n",
          stderr);
    return 2;
}
