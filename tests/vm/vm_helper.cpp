// Guest-side helper of the system test on a real ARM kernel.
//   ota-vm-helper layout
//       prints the key-layout file ("/etc/velto-keyboard.kl") of the tests
//   ota-vm-helper input NODES_FILE TIMEOUT_MS
//       makes a power-key, a key and a touch device with uinput, writes
//       "power=<node> keys=<node> touch=<node>" to NODES_FILE, waits (up to TIMEOUT_MS) until
//       a process holds all three open, sends OK and POWER presses and touch strokes, checks
//       that its event thread read them, prints what it sent and read, exits at SIGTERM
//   ota-vm-helper frames GOLDEN_DIR NAME...
//       samples /dev/fb0 until SIGTERM and prints "frame <NAME> seen" for each golden frame
//       GOLDEN_DIR/<NAME>.png that the screen showed, in the order first seen; at the end
//       "frame <NAME> not seen: ..." for each other one, with the closest sample's count of
//       differing pixels and its first one, and the number of samples and their time
#include <dirent.h>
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Events a reader gets at least for one press and one stroke, SYN_REPORTs included. The input
// core drops a value that did not change (ABS_Y and the pressure after a stroke's first step),
// and a SYN_REPORT with nothing before it.
const long kPressEvents = 4;
const long kStrokeEvents = 4 + 5 * 2 + 3;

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

// The bytes one write of an event adds to a reader's count.
const long kEventBytes = static_cast<long>(sizeof(struct input_event));

// The process that holds every one of these device nodes open: its pid, or -1.
int HolderOf(const std::vector<dev_t>& nodes) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    int found = -1;
    while (struct dirent* d = readdir(proc)) {
        const int pid = atoi(d->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string fds = std::string("/proc/") + d->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (!dir)
            continue;
        std::vector<bool> held(nodes.size(), false);
        while (struct dirent* f = readdir(dir)) {
            struct stat st;
            if (f->d_name[0] == '.' || stat((fds + "/" + f->d_name).c_str(), &st) != 0 ||
                !S_ISCHR(st.st_mode))
                continue;
            for (size_t i = 0; i < nodes.size(); ++i)
                held[i] = held[i] || st.st_rdev == nodes[i];
        }
        closedir(dir);
        if (std::find(held.begin(), held.end(), false) == held.end()) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Bytes read so far by the thread of process pid named name (/proc/<pid>/task/<tid>/io's
// rchar), -1 when there is no such thread.
long ThreadReadBytes(int pid, const char* name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    long bytes = -1;
    while (struct dirent* t = readdir(dir)) {
        if (t->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + t->d_name;
        char comm[32] = {0};
        FILE* f = fopen((task + "/comm").c_str(), "r");
        if (!f)
            continue;
        bool named = fgets(comm, sizeof comm, f) != nullptr &&
                     strncmp(comm, name, strlen(name)) == 0 && comm[strlen(name)] == '\n';
        fclose(f);
        if (!named || !(f = fopen((task + "/io").c_str(), "r")))
            continue;
        char line[128];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "rchar: %ld", &bytes) == 1)
                break;
        fclose(f);
        break;
    }
    closedir(dir);
    return bytes;
}

// Waits until one process holds all three nodes open (the engine has opened them), then sends
// a batch of OK and POWER presses and touch strokes and checks that the engine's event thread
// ("GUIEventLoop") read at least the bytes of what the kernel passes on: touch samples leave no
// line of their own, so this shows that tslib read the strokes. Waits for SIGTERM after that.
int Input(const char* nodes_file, int timeout_ms) {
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
    std::vector<dev_t> nodes;
    for (const std::string* node : {&power_node, &keys_node, &touch_node}) {
        struct stat st;
        if (stat(node->c_str(), &st) != 0) {
            perror(node->c_str());
            return 1;
        }
        nodes.push_back(st.st_rdev);
    }
    FILE* f = fopen(nodes_file, "w");
    if (!f ||
        fprintf(f, "power=%s keys=%s touch=%s\n", power_node.c_str(), keys_node.c_str(),
                touch_node.c_str()) < 0 ||
        fclose(f) != 0) {
        perror(nodes_file);
        return 1;
    }
    // The window system opens the nodes during its start-up and starts the event thread at
    // its end: wait for both, then a little more for the thread to reach its first wait.
    int pid = -1;
    long before = -1;
    for (int waited = 0; before < 0 && waited < timeout_ms && !stop; waited += 20) {
        SleepMs(20);
        pid = HolderOf(nodes);
        before = pid < 0 ? -1 : ThreadReadBytes(pid, "GUIEventLoop");
    }
    if (before < 0) {
        printf(
            "ota-vm-helper: no process with an event thread opened the three nodes within %d "
            "ms\n",
            timeout_ms);
        return 1;
    }
    SleepMs(200);
    before = ThreadReadBytes(pid, "GUIEventLoop");
    int presses = 0, strokes = 0, failed = 0;
    long key_events = 0, touch_events = 0;
    for (int i = 0; i < 6 && !stop; ++i) {
        if (i % 3 == 0)
            Press(kfd, ok) ? ++presses : ++failed;
        if (i % 3 == 1)
            Press(pfd, power) ? ++presses : ++failed;
        if (i % 3 == 2)
            Stroke(tfd) ? ++strokes : ++failed;
        SleepMs(100);
    }
    key_events = presses * kPressEvents;
    touch_events = strokes * kStrokeEvents;
    SleepMs(300);
    const long after = ThreadReadBytes(pid, "GUIEventLoop");
    const long sent = (key_events + touch_events) * kEventBytes;
    const long read = before < 0 || after < 0 ? -1 : after - before;
    printf(
        "ota-vm-helper: sent %d key presses and %d strokes (at least %ld key and %ld touch "
        "events, %ld bytes), %d failed; the event thread of pid %d read %ld bytes meanwhile\n",
        presses, strokes, key_events, touch_events, sent, failed, pid, read);
    fflush(stdout);
    while (!stop)
        SleepMs(50);
    for (int fd : {pfd, kfd, tfd}) {
        ioctl(fd, UI_DEV_DESTROY);
        close(fd);
    }
    return failed == 0 && presses > 0 && strokes > 0 && read >= sent ? 0 : 1;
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
    // Per golden frame: seen, or the closest sample so far (its count of differing pixels,
    // -1 before the first, and the index of its first one).
    std::vector<bool> seen(names.size(), false);
    std::vector<long> closest(names.size(), -1);
    std::vector<size_t> first(names.size(), 0);
    std::vector<uint32_t> first_got(names.size(), 0);
    std::vector<uint32_t> now(static_cast<size_t>(w) * h), last;
    int samples = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (!stop) {
        const uint8_t* base = static_cast<const uint8_t*>(map) + var.yoffset * stride;
        for (int y = 0; y < h; ++y)
            memcpy(&now[static_cast<size_t>(y) * w], base + y * stride, w * 4u);
        for (uint32_t& p : now)
            p &= 0xffffffu;  // XRGB: the top byte is not shown
        ++samples;
        if (now != last) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (seen[i])
                    continue;
                if (now == golden[i]) {
                    seen[i] = true;
                    printf("frame %s seen\n", names[i].c_str());
                    fflush(stdout);
                    continue;
                }
                long differ = 0;
                size_t at = 0;
                for (size_t p = now.size(); p-- > 0;) {
                    if (now[p] != golden[i][p]) {
                        ++differ;
                        at = p;
                    }
                }
                if (closest[i] < 0 || differ < closest[i]) {
                    closest[i] = differ;
                    first[i] = at;
                    first_got[i] = now[at];
                }
            }
            last = now;
        }
        SleepMs(40);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                        static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    for (size_t i = 0; i < names.size(); ++i) {
        if (seen[i])
            continue;
        if (closest[i] < 0) {
            printf("frame %s not seen: no sample\n", names[i].c_str());
            continue;
        }
        const int x = static_cast<int>(first[i] % static_cast<size_t>(w));
        const int y = static_cast<int>(first[i] / static_cast<size_t>(w));
        printf(
            "frame %s not seen: the closest of %d samples differed in %ld of %d pixels, the "
            "first at x %d y %d: got 0x%06x, want 0x%06x\n",
            names[i].c_str(), samples, closest[i], w * h, x, y, first_got[i], golden[i][first[i]]);
    }
    printf("ota-vm-helper: %d samples of %d x %d in %.1f s\n", samples, w, h, secs);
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
    fputs("usage: ota-vm-helper layout | input NODES_FILE TIMEOUT_MS | frames GOLDEN_DIR NAME...\n",
          stderr);
    return 2;
}
