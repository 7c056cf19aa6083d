// The engine "veltokeytslib" through its record, inside the sandbox: FIFOs as the key nodes, a
// touchkit FIFO read through the real tslib with the test's own configuration, the key-layout
// file bound over its fixed path. Start-up lines and readiness, the input initialisation, key
// traces, the key layout, nodes that end or never drain, descriptors, the event thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gui/ial.h"
#include "gui/minigui.h"
#include "guiport/input/veltokeytslib.h"
#include "guiport/input/veltokeytslib_internal.h"
#include "input_nodes.h"
#include "sandbox.h"
#include "tests/gui-core/gui_core_util.h"

namespace {

using gui_test::CfgFile;
using gui_test::EnvVar;
using ota_test::InputNode;
using ota_test::Output;

// Code of the layout entry with this name; every record and expected line below builds its key
// codes through this, so they follow the layout text that SetUp binds.
int Code(const char* name) {
    return ota_test::LayoutKeyNamed(name)->code;
}

// Bits of the key-state bytes 0x80 to 0x87 (the table's scancodes).
constexpr unsigned kUp = 1u << 0, kDown = 1u << 1, kOk = 1u << 2, kPower = 1u << 4;

// Expected text with "#" for a line number.
bool MatchesLines(const std::string& pattern, const std::string& text) {
    // Builds a regular expression from the pattern: each '#' becomes "[0-9]+", each regex
    // metacharacter is escaped and every other character stays literal. For example, "[line]:# "
    // becomes "\[line\]:[0-9]+ ".
    std::string re;
    for (char ch : pattern) {
        if (ch == '#')
            re += "[0-9]+";
        else if (strchr("\\^$.|?*+()[]{}", ch))
            re += std::string("\\") + ch;
        else
            re += ch;
    }
    // regex_match must cover the whole text, so an extra or missing line fails the match. An empty
    // pattern matches only empty text, which is how an expectation of no lines is checked.
    return std::regex_match(text, std::regex(re));
}

// Each '#' in these prefixes stands for a line number, so strings built from them are patterns for
// MatchesLines and are not compared literally.
const char kEnginePrefix[] = "[file]:veltokeytslib  [fun]:InitVELTOKeyTSLibInput [line]:# ";
const char kIalPrefix[] = "[file]:ial  [fun]:mg_InitIAL [line]:# ";
const char kRed[] = "\033[0;31m";
const char kRedEnd[] = "\033[0m";

// The engine's not-ready line for one subject, e.g. Ready("tslib node is") gives the prefix, then
// "the tslib node is not ready, please check the config of node!!!" and a newline.
std::string Ready(const char* what) {
    return std::string(kEnginePrefix) + "the " + what +
           " not ready, please check the config of node!!!\n";
}
const std::string kAllNotReady = Ready("all input nodes are");
const std::string kTslibNotReady = Ready("tslib node is");
const std::string kNormalNotReady = Ready("normal key input node is");
const std::string kPowerNotReady = Ready("power key input node is");
const std::string kAllReady = std::string(kEnginePrefix) +
                              "the all input nodes are ready to input and the ial can work "
                              "normally!!!\n";

// Counts the entries of /proc/self/fd other than "." and "..", and -1 when the directory cannot be
// opened.
int CountFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    // opendir holds a descriptor of its own while it lists, and that descriptor appears in the
    // listing, so one is taken off.
    return n - 1;  // the directory's own descriptor
}

std::string FdTarget(int fd) {
    char link[64], buf[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating NUL, so the string is built from the returned length; a
    // failed readlink gives "".
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

bool WriteFile(const std::string& path, const std::string& text) {
    // Truncating rewrites the same file rather than replacing it, which keeps the inode that a
    // bind mount points at.
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    out.close();
    // The stream's state is checked after close, so a write that failed only at the final flush
    // still gives false.
    return (bool)out;
}

class VeltokeytslibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests run only inside the sandbox, and as root because the layout file is bound over a
        // fixed system path.
        OTA_REQUIRE_SANDBOX();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for the key layout's fixed path";
        }
        char tmpl[4096];
        snprintf(tmpl, sizeof tmpl, "%s/veltokeytslib-XXXXXX", ota_test::ScratchDir().c_str());
        // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the new directory's path
        // afterwards.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        power_ = std::make_unique<InputNode>(dir_ + "/power");
        normal_ = std::make_unique<InputNode>(dir_ + "/normal");
        touch_ = std::make_unique<InputNode>(dir_ + "/touch");
        ASSERT_TRUE(power_->ok()) << power_->why();
        ASSERT_TRUE(normal_->ok()) << normal_->why();
        ASSERT_TRUE(touch_->ok()) << touch_->why();
        std::string why;
        // Writes the test's own ts.conf and calibration file into the scratch directory; the two
        // environment variables point tslib at them.
        ASSERT_TRUE(ota_test::WriteTslibFiles(dir_, &tslib_, &why)) << why;
        setenv("TSLIB_CONFFILE", tslib_.conf.c_str(), 1);
        setenv("TSLIB_CALIBFILE", tslib_.calib.c_str(), 1);
        // These variables would otherwise reach mg_InitIAL from the outer environment and change
        // the engine, the node paths or the configuration file; the InitIalTest cases set the ones
        // they need themselves.
        for (const char* v : {"MG_IAL_ENGINE", "MG_MDEV", "MG_MTYPE", "MG_DOUBLEIAL_ENGINE",
                              "TS_DELAY", "MG_TS_REVERSED", "MG_CFG_FILE"})
            unsetenv(v);
        SetLayout(ota_test::KeyLayoutText().c_str());
        // The fixed mapping the tests rely on: mdev0 is the power node, mdev1 the normal key node
        // and mdev2 the touch node.
        cfg_.Set("system", "ial_engine", "veltokeytslib")
            .Set("system", "mdev0", power_->path())
            .Set("system", "mdev1", normal_->path())
            .Set("system", "mdev2", touch_->path());
        // With a list of one engine, an unknown engine name still ends up on this engine, as the
        // WrongNameUsesTheEngine case expects.
        mg_SetIALEngines(veltokeytslib_inputs, 1);
        // Set last, so a skip or a failed ASSERT above leaves TearDown with nothing to undo.
        ready_ = true;
    }
    void TearDown() override {
        if (!ready_)
            return;
        if (started_)
            mg_TerminateIAL();
        // Cleared so that a later test does not read this test's configuration file.
        ETCFILEPATH[0] = '\0';
        unsetenv("TSLIB_CONFFILE");
        unsetenv("TSLIB_CALIBFILE");
        // The nodes are released before the unlinks so that the directory can be removed at the
        // end.
        power_.reset();
        normal_.reset();
        touch_.reset();
        // empty.conf exists only after the ConfigFails cases; for the others this unlink fails,
        // and failures are ignored.
        for (const std::string& f : {tslib_.conf, tslib_.calib, dir_ + "/empty.conf"})
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    // The key-layout file at its fixed path with this text; null: no file there.
    static void SetLayout(const char* text) {
        // Static because the bind mount outlives one fixture: the first call binds, later calls
        // only rewrite the source file, and a null text unbinds.
        static bool bound = false;
        const std::string src = ota_test::ScratchDir() + "/velto-keyboard.kl";
        if (!text) {
            if (bound) {
                ASSERT_TRUE(ota_test::Unbind(ota_test::kKeyLayoutPath));
            }
            bound = false;
            return;
        }
        // Rewrites the file in place, so an existing bind keeps showing the new text without being
        // bound again.
        ASSERT_TRUE(WriteFile(src, text));  // in place: a bound file keeps its inode
        if (!bound) {
            ASSERT_TRUE(ota_test::BindOver(src, ota_test::kKeyLayoutPath, true));
        }
        bound = true;
    }

    // mg_InitIAL with the configuration as it stands; its result, lines in *out.
    int Start(Output* out = nullptr) {
        // ETCFILEPATH is the global path from which the library reads its configuration file; it
        // is refreshed on every Start so that the latest cfg_ settings apply.
        strcpy(ETCFILEPATH, cfg_.Write().c_str());
        int rc = 1;
        Output o = ota_test::Capture([&] { rc = mg_InitIAL(); });
        if (out)
            *out = o;
        // Only a successful start obliges TearDown to call mg_TerminateIAL.
        started_ = rc == 0;
        return rc;
    }
    // The input record chosen by mg_InitIAL; the readiness and IAL tests check that it is
    // veltokeytslib_inputs.
    INPUT* Rec() { return __mg_cur_input; }

    int Wait(int ms, std::string* err = nullptr) {
        int r = 0;
        Output o = ota_test::Capture([&] {
            // Splits milliseconds into seconds and microseconds, e.g. 1050 ms gives {1, 50000}.
            struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
            // Waits for both event kinds with no descriptor sets of its own. In the traces each
            // call reads one record: a key record gives 2, a non-key record -1, and 0 means the
            // time-out passed with nothing read.
            r = Rec()->wait_event(IAL_MOUSEEVENT | IAL_KEYEVENT, 0, nullptr, nullptr, nullptr, &tv);
        });
        if (err)
            *err = o.err;
        return r;
    }
    // update_keyboard, then the key bits; every byte outside 0x80 to 0x87 stays 0.
    unsigned Keys(std::string* err = nullptr) {
        int n = 0;
        Output o = ota_test::Capture([&] { n = Rec()->update_keyboard(); });
        if (err)
            *err = o.err;
        // update_keyboard must report the full state length, and every byte of that length is
        // checked below.
        EXPECT_EQ(VELTOKEYTSLIB_KEY_STATE_LEN, n);
        const char* state = Rec()->get_keyboard_state();
        unsigned bits = 0;
        for (int i = 0; i < VELTOKEYTSLIB_KEY_STATE_LEN; i++) {
            // Byte 0x80 + n becomes bit n, e.g. a set byte 0x82 gives bit 2, which is kOk.
            if (i >= 0x80 && i <= 0x87)
                bits |= state[i] ? 1u << (i - 0x80) : 0;
            else
                EXPECT_EQ(0, state[i]) << "byte " << i;
        }
        return bits;
    }

    // Runs the library's event thread while during() runs, then stops it: wake() ends its
    // current wait (null: the wait's time-out does). The thread's CPU time in seconds, -1
    // when it could not be measured. Called inside Capture: it asserts nothing itself.
    double RunEventLoop(const std::function<void()>& during,
                        const std::function<void()>& wake = nullptr) {
        // The stage is cleared before the thread starts so that its loop runs.
        __mg_quiting_stage.store(0);
        pthread_t t;
        // -1 here also means the loop never ran.
        if (pthread_create(&t, nullptr, EventLoop, nullptr) != 0)
            return -1;
        during();
        clockid_t clock;
        struct timespec cpu = {-1, 0};
        // The CPU clock is read after during() while the thread still runs, so the figure covers
        // the whole period; {-1, 0} marks a failed read.
        if (pthread_getcpuclockid(t, &clock) != 0 || clock_gettime(clock, &cpu) != 0)
            cpu = {-1, 0};
        // Set before wake() so that the loop, once its current wait ends, sees the stage and
        // returns; it is reset to 0 after the join so later calls start from a clean stage.
        __mg_quiting_stage.store(-30);
        if (wake)
            wake();
        pthread_join(t, nullptr);
        __mg_quiting_stage.store(0);
        // For example, 0 s and 250000000 ns give 0.25.
        return cpu.tv_sec < 0 ? -1 : (double)cpu.tv_sec + cpu.tv_nsec / 1e9;
    }

    // mg_InitLWEvent with the configuration as it stands and this [event] timeoutusec.
    bool StartEvents(const char* timeout_usec) {
        // The time-out of the event thread's wait in microseconds; the quiet and queue tests pick
        // values that suit their run times.
        cfg_.Set("event", "timeoutusec", timeout_usec);
        strcpy(ETCFILEPATH, cfg_.Write().c_str());
        BOOL ok = FALSE;
        ota_test::Capture([&] { ok = mg_InitLWEvent(); });
        // mg_InitLWEvent starts the input engine as well, so TearDown must terminate it.
        started_ = ok;
        return ok;
    }
    // Waits (10 s at most) until the engine has read every byte of a node; the bytes left, -1
    // when they cannot be counted. Asserts nothing: for use inside Capture.
    static int PendingAfterDrain(const InputNode& node) {
        int pending = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // FIONREAD on the test's own end of the FIFO counts the bytes the engine has not read
            // yet. It is polled every 5 ms until the count reaches 0, an error gives -1, or the
            // deadline passes.
            if (ioctl(node.fd(), FIONREAD, &pending) != 0)
                pending = -1;
        } while (pending > 0 && std::chrono::steady_clock::now() < deadline);
        return pending;
    }
    // Every message of a desktop queue; the queue is destroyed.
    static std::vector<MSG> TakeAll(MSGQUEUE* queue) {
        std::vector<MSG> got;
        MSG m;
        // Takes messages until the queue is empty; the queue is destroyed after that, so callers
        // must not use it again.
        while (mg_TakeQueuedMessage(queue, &m))
            got.push_back(m);
        mg_DestroyMsgQueue(queue);
        return got;
    }

    // ready_ tells TearDown that SetUp finished; started_ tells it that the input engine must be
    // terminated.
    bool ready_ = false, started_ = false;
    std::string dir_;
    std::unique_ptr<InputNode> power_, normal_, touch_;
    ota_test::TslibFiles tslib_;
    CfgFile cfg_;
};

// ---- start-up: readiness of every combination of nodes ----

enum TouchState { kTouchOk, kConfigFails, kTouchMissing };

// One readiness case: which key nodes exist, the state of the touch device, and the lines expected
// on stdout in order, where an empty list means none.
struct ReadinessCase {
    const char* name;
    bool power, normal;
    TouchState touch;
    std::vector<std::string> lines;
};

class ReadinessTest : public VeltokeytslibTest,
                      public ::testing::WithParamInterface<ReadinessCase> {};

// The touch device has three states and each key node two, so the twelve rows cover every
// combination. When nothing opens, one all-not-ready line replaces the separate lines, and a
// failed tslib configuration with both keys present prints nothing.
const ReadinessCase kReadiness[] = {
    {"AllReady", true, true, kTouchOk, {kAllReady}},
    {"NoNormal", true, false, kTouchOk, {kNormalNotReady}},
    {"NoPower", false, true, kTouchOk, {kPowerNotReady}},
    {"NoKeys", false, false, kTouchOk, {kNormalNotReady, kPowerNotReady}},
    {"ConfigFails", true, true, kConfigFails, {}},
    {"ConfigFailsNoNormal", true, false, kConfigFails, {kNormalNotReady}},
    {"ConfigFailsNoPower", false, true, kConfigFails, {kPowerNotReady}},
    {"ConfigFailsNoKeys", false, false, kConfigFails, {kNormalNotReady, kPowerNotReady}},
    {"NoTouch", true, true, kTouchMissing, {kTslibNotReady}},
    {"NoTouchNoNormal", true, false, kTouchMissing, {kTslibNotReady, kNormalNotReady}},
    {"NoTouchNoPower", false, true, kTouchMissing, {kTslibNotReady, kPowerNotReady}},
    {"Nothing", false, false, kTouchMissing, {kAllNotReady}},
};

TEST_P(ReadinessTest, LinesAndWatchedNodes) {
    const ReadinessCase& c = GetParam();
    // This path is never created, so opening it fails.
    const std::string missing = dir_ + "/missing";
    if (!c.power)
        cfg_.Set("system", "mdev0", missing);
    if (!c.normal)
        cfg_.Set("system", "mdev1", missing);
    if (c.touch == kTouchMissing)
        cfg_.Set("system", "mdev2", missing);
    // An empty ts.conf loads no raw module, and tslib's own error line appears on stderr below.
    if (c.touch == kConfigFails) {
        ASSERT_TRUE(WriteFile(dir_ + "/empty.conf", ""));
        setenv("TSLIB_CONFFILE", (dir_ + "/empty.conf").c_str(), 1);
    }
    Output out;
    ASSERT_EQ(0, Start(&out));
    EXPECT_EQ(veltokeytslib_inputs, Rec());

    std::string want;
    for (const std::string& l : c.lines)
        want += l;
    EXPECT_TRUE(MatchesLines(want, out.out)) << out.out;
    // One statement per line: the same text always carries the same line number.
    static std::map<std::string, std::string> numbers;
    // Group 1 is the line number and group 2 the rest of the line.
    std::regex line_re("\\[line\\]:([0-9]+) ([^\n]*)\n");
    for (std::sregex_iterator it(out.out.begin(), out.out.end(), line_re), end; it != end; ++it) {
        auto ins = numbers.emplace((*it)[2].str(), (*it)[1].str());
        EXPECT_EQ(ins.first->second, (*it)[1].str()) << (*it)[2];
    }

    // The engine prints the configured touch path even when that path does not exist.
    const std::string touch_path = c.touch == kTouchMissing ? missing : touch_->path();
    std::string err =
        "Init_TSLib&KEY_Input\n"
        "IAL>TSLib: can not find the env value, use the device node:" +
        touch_path + " from the MiniGUI.cfg\n";
    if (c.touch == kConfigFails)
        err += "No raw modules loaded.\n";  // tslib's own line
    err += "get mouse clicktm 300000\nInit_TSLib&KEY_Input finish\n";
    EXPECT_EQ(err, out.err);

    // The view exposes the engine's state: a descriptor >= 0 is open, and ts_open tells whether
    // tslib holds the device.
    VeltoKeyTslibView v = veltokeytslib_view();
    EXPECT_EQ(c.power, v.power_key_fd >= 0);
    EXPECT_EQ(c.normal, v.normal_key_fd >= 0);
    EXPECT_EQ(c.touch == kTouchOk, v.ts_open);
    EXPECT_EQ(c.touch == kTouchOk, v.touch_fd >= 0);

    // What is watched: a record on every node, then one wait.
    ASSERT_TRUE(power_->Write(ota_test::InputEventRecord(EV_KEY, Code("POWER"), 1)));
    ASSERT_TRUE(normal_->Write(ota_test::InputEventRecord(EV_KEY, Code("OK"), 1)));
    ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(true, 10, 20)));
    // For example, NoPower with kTouchOk still has the normal node, so it expects IAL_KEYEVENT |
    // IAL_MOUSEEVENT, while Nothing expects 0.
    int want_bits =
        (c.power || c.normal ? IAL_KEYEVENT : 0) | (c.touch == kTouchOk ? IAL_MOUSEEVENT : 0);
    // When nothing should arrive, the shorter 50 ms wait keeps the case fast.
    EXPECT_EQ(want_bits, Wait(want_bits ? 1000 : 50));
}

// Test names come from the case names, so a failure names its row.
INSTANTIATE_TEST_SUITE_P(Veltokeytslib, ReadinessTest, ::testing::ValuesIn(kReadiness),
                         [](const ::testing::TestParamInfo<ReadinessCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- the input initialisation with this engine ----

struct IalCase {
    // result is the expected return of mg_InitIAL, out the stdout pattern with "@ready" for the
    // engine's all-ready line, err_red the red line expected before the engine's stderr lines, and
    // engine_started whether the engine's init runs at all.
    const char* name;
    const char* env_engine;  // MG_IAL_ENGINE
    const char* cfg_engine;  // [system] ial_engine, null: removed
    bool mdev0_from_env;     // MG_MDEV names the power node, [system] mdev0 removed
    bool drop_paths;         // [system] mdev0, mdev1, mdev2 removed
    bool drop_mtype;
    bool double_ial;  // MG_DOUBLEIAL_ENGINE names the touch node, [system] mdev2 removed
    int result;
    const char* out;      // "#" for line numbers
    const char* err_red;  // the red line before the engine's lines
    bool engine_started;
};

// In LongNameComparedIn16 the error names the first 16 characters of the requested name,
// "veltokeytslib-an". In TouchFromDoubleIalEngine the missing mdev2 is reported, yet all nodes end
// up ready.
const IalCase kIal[] = {
    {"NoEngineName", nullptr, nullptr, false, true, false, false, -18, "", "", false},
    {"NoMouseTypeAfterThePaths", nullptr, "veltokeytslib", false, true, true, false, -18,
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev0!!!!!!!!!\n"
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev1!!!!!!!!!\n"
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev2!!!!!!!!!\n",
     "", false},
    {"WrongNameUsesTheEngine", nullptr, "bogus", false, false, false, false, 0, "@ready",
     "IAL: Does not find the request engine: bogus.\n", true},
    {"NameFromEnvironment", "veltokeytslib", "bogus", false, false, false, false, 0, "@ready", "",
     true},
    {"LongNameComparedIn16", "veltokeytslib-and-more", nullptr, false, false, false, false, 0,
     "@ready", "IAL: Does not find the request engine: veltokeytslib-an.\n", true},
    {"PowerNodeFromEnvironment", nullptr, "veltokeytslib", true, false, false, false, 0, "@ready",
     "", true},
    {"MissingPathsLeaveEmptyPaths", nullptr, "veltokeytslib", false, true, false, false, 0,
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev0!!!!!!!!!\n"
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev1!!!!!!!!!\n"
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev2!!!!!!!!!\n"
     "[file]:veltokeytslib  [fun]:InitVELTOKeyTSLibInput [line]:# the all input nodes are not "
     "ready, please check the config of node!!!\n",
     "", true},
    {"TouchFromDoubleIalEngine", nullptr, "veltokeytslib", false, false, false, true, 0,
     "[file]:ial  [fun]:mg_InitIAL [line]:# the MiniGUI.cfg doesn't exit mdev2!!!!!!!!!\n"
     "@ready",
     "", true},
};

class InitIalTest : public VeltokeytslibTest, public ::testing::WithParamInterface<IalCase> {};

TEST_P(InitIalTest, LinesAndResult) {
    const IalCase& c = GetParam();
    if (c.cfg_engine)
        cfg_.Set("system", "ial_engine", c.cfg_engine);
    else
        cfg_.Erase("system", "ial_engine");
    // mdev0 goes both when every path is dropped and when MG_MDEV supplies the power node.
    if (c.drop_paths || c.mdev0_from_env)
        cfg_.Erase("system", "mdev0");
    if (c.drop_paths) {
        cfg_.Erase("system", "mdev1");
        cfg_.Erase("system", "mdev2");
    }
    if (c.drop_mtype)
        cfg_.Erase("system", "mtype");
    if (c.double_ial)
        cfg_.Erase("system", "mdev2");
    EnvVar e1("MG_IAL_ENGINE", c.env_engine),
        e2("MG_MDEV", c.mdev0_from_env ? power_->path().c_str() : nullptr),
        e3("MG_DOUBLEIAL_ENGINE", c.double_ial ? touch_->path().c_str() : nullptr);
    Output out;
    EXPECT_EQ(c.result, Start(&out));

    std::string want_out = c.out;
    // 6 is the length of "@ready".
    size_t at = want_out.find("@ready");  // the engine's all-ready line
    if (at != std::string::npos)
        want_out.replace(at, 6, kAllReady);
    EXPECT_TRUE(MatchesLines(want_out, out.out)) << out.out;
    // When the engine did not start, nothing may appear on stderr.
    if (!c.engine_started) {
        EXPECT_EQ("", out.err);
        return;
    }
    // The escape codes wrap err_red only when the case expects a red line.
    std::string red = *c.err_red ? std::string(kRed) + c.err_red + kRedEnd : "";
    // With MG_DOUBLEIAL_ENGINE the engine reports the touch path it was given; otherwise it prints
    // the tslib fallback line with the configured path, which is empty when the paths were
    // dropped.
    std::string touch_line =
        c.double_ial ? std::string(
                           "[file]:veltokeytslib  [fun]:InitVELTOKeyTSLibInput "
                           "[line]:# the tslib medv is ") +
                           touch_->path() + "\n"
                     : std::string("IAL>TSLib: can not find the env value, use the device node:") +
                           (c.drop_paths ? "" : touch_->path()) + " from the MiniGUI.cfg\n";
    EXPECT_TRUE(MatchesLines(red + "Init_TSLib&KEY_Input\n" + touch_line +
                                 "get mouse clicktm 300000\nInit_TSLib&KEY_Input finish\n",
                             out.err))
        << out.err;
    EXPECT_EQ(veltokeytslib_inputs, Rec());
    // The record's mdev0 holds the power path from either source, or an empty string when no path
    // was given.
    EXPECT_STREQ(c.drop_paths ? "" : power_->path().c_str(), Rec()->mdev0);
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, InitIalTest, ::testing::ValuesIn(kIal),
                         [](const ::testing::TestParamInfo<IalCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- key traces ----

enum TraceOp { kPowerIn, kNormalIn, kWait, kKeys, kEndPower, kEndNormal };

// op selects what the step does; bytes are written for kPowerIn and kNormalIn, result is the Wait
// return for kWait, keys the key bits for kKeys, and err the stderr text expected from kWait and
// kKeys.
struct TraceStep {
    TraceOp op;
    std::string bytes;  // kPowerIn, kNormalIn
    int result;         // kWait
    unsigned keys;      // kKeys
    std::string err;
};

TraceStep Pw(const std::string& bytes) {
    return {kPowerIn, bytes, 0, 0, ""};
}
// Short builders so that the trace tables below read as sequences of steps.
TraceStep Nm(const std::string& bytes) {
    return {kNormalIn, bytes, 0, 0, ""};
}
TraceStep W(int result, const std::string& err = "") {
    return {kWait, "", result, 0, err};
}
TraceStep K(unsigned keys, const std::string& err = "") {
    return {kKeys, "", 0, keys, err};
}
// kEndPower or kEndNormal: the test drops its end of that node.
TraceStep End(TraceOp op) {
    return {op, "", 0, 0, ""};
}

std::string Press(const char* name) {
    // Value 1 is a press, 0 a release and 2 an auto-repeat, as in the Linux input event protocol.
    return ota_test::InputEventRecord(EV_KEY, Code(name), 1);
}
std::string Release(const char* name) {
    return ota_test::InputEventRecord(EV_KEY, Code(name), 0);
}
std::string Syn() {
    return ota_test::InputEventRecord(EV_SYN, SYN_REPORT, 0);
}
std::string Current(const char* name) {
    // The line each key record with a layout key prints while Wait reads it.
    return "the current key value = " + std::to_string(Code(name)) + "\n";
}

struct TraceCase {
    const char* name;
    std::vector<TraceStep> steps;
};

std::vector<TraceCase> Traces() {
    // KEY_A has no entry in the layout, so update_keyboard prints the unknown-key line for it.
    const std::string key_a = ota_test::InputEventRecord(EV_KEY, KEY_A, 1);
    const std::string key_a_up = ota_test::InputEventRecord(EV_KEY, KEY_A, 0);
    const std::string unknown = "IAL: unknown key pressed 22<" + std::to_string(KEY_A) + ">\n";
    const std::string normal_closed =
        "veltokeytslib: the normal key input node is closed, end of file\n";
    // Each wait reads one record, so a press followed by Syn() costs a W(2) and then a W(-1). In
    // ScanCodeBeforeTheKeyIsNoKey, for example, the three records give -1, 2, -1.
    // ShortRecordDropped shows that 10 bytes of a record are discarded rather than joined to the
    // next record.
    return {
        {"PressAndReleaseOnTheNormalNode",
         {Nm(Press("OK") + Syn()), W(2, Current("OK")), W(-1), K(kOk), Nm(Release("OK") + Syn()),
          W(2), W(-1), K(0), W(0)}},
        {"PressAndReleaseOnThePowerNode",
         {Pw(Press("POWER") + Syn()), W(2), W(-1), K(kPower), Pw(Release("POWER") + Syn()), W(2),
          W(-1), K(0)}},
        {"AutoRepeatIsAPress",
         {Nm(ota_test::InputEventRecord(EV_KEY, Code("UP"), 2)), W(2, Current("UP")), K(kUp)}},
        {"UnknownKeySwallowsItsRelease",
         {Nm(key_a + Syn()), W(2, "the current key value = 30\n"), K(0, unknown), W(-1),
          Nm(key_a_up + Syn()), W(-1), W(-1), K(0), Nm(Press("OK") + Syn()), W(2, Current("OK")),
          W(-1), K(kOk), Nm(Release("OK") + Syn()), W(2), W(-1), K(0)}},
        // The power node applies the release at once and leaves the swallowing set: the next
        // release on the normal node is lost, and its key stays down.
        {"UnknownKeyOnThePowerNode",
         {Pw(key_a + Syn()), W(2), K(0, unknown), W(-1), Pw(key_a_up + Syn()), W(2), W(-1), K(0),
          Nm(Press("OK") + Syn()), W(2, Current("OK")), W(-1), K(kOk), Nm(Release("OK") + Syn()),
          W(-1), W(-1), K(kOk)}},
        {"TwoKeysHeldOneReleaseClearsBoth",
         {Nm(Press("UP") + Syn()), W(2, Current("UP")), W(-1), K(kUp), Nm(Press("DOWN") + Syn()),
          W(2, Current("DOWN")), W(-1), K(kUp | kDown), Nm(Release("DOWN") + Syn()), W(2), W(-1),
          K(0)}},
        {"BothNodesInOneWaitPowerDecides",
         {Nm(Press("UP")), Pw(Press("POWER")), W(2, Current("UP")), K(kPower)}},
        {"ScanCodeBeforeTheKeyIsNoKey",
         {Nm(ota_test::InputEventRecord(EV_MSC, MSC_SCAN, 0x70028) + Press("OK") + Syn()), W(-1),
          W(2, Current("OK")), W(-1), K(kOk)}},
        {"ShortRecordDropped",
         {Nm(Press("OK").substr(0, 10)), W(-1), Nm(Press("OK")), W(2, Current("OK")), K(kOk)}},
        // The key held when its node closes goes up with it.
        {"EndOfFileClosesTheNode",
         {Nm(Press("OK") + Syn()), End(kEndNormal), W(2, Current("OK")), K(kOk), W(-1),
          W(2, normal_closed), K(0), W(0), Pw(Press("POWER")), W(2), K(kPower)}},
        {"EndOfFileOnThePowerNode",
         {End(kEndPower), W(-1, "veltokeytslib: the power key input node is closed, end of file\n"),
          W(0), Nm(Press("OK")), W(2, Current("OK"))}},
    };
}

class KeyTraceTest : public VeltokeytslibTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(KeyTraceTest, Steps) {
    // The standard layout and all three nodes are in place, so start-up must succeed before any
    // step runs.
    ASSERT_EQ(0, Start());
    const std::vector<TraceStep>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); i++) {
        const TraceStep& s = steps[i];
        // Each failure names its step index.
        SCOPED_TRACE("step " + std::to_string(i));
        std::string err;
        switch (s.op) {
            case kPowerIn:
                ASSERT_TRUE(power_->Write(s.bytes));
                break;
            case kNormalIn:
                ASSERT_TRUE(normal_->Write(s.bytes));
                break;
            case kEndPower:
                power_.reset();  // the last writer goes: end of file after what is pending
                break;
            case kEndNormal:
                normal_.reset();
                break;
            case kWait:
                // A step that expects nothing uses the shorter 50 ms wait.
                EXPECT_EQ(s.result, Wait(s.result ? 1000 : 50, &err));
                EXPECT_EQ(s.err, err);
                break;
            case kKeys:
                EXPECT_EQ(s.keys, Keys(&err));
                EXPECT_EQ(s.err, err);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, KeyTraceTest, ::testing::ValuesIn(Traces()),
                         [](const ::testing::TestParamInfo<TraceCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- the key-layout file ----

struct LayoutFileCase {
    // codes lists the table after start in the order UP DOWN MENU OK POWER MODE RESET HOME; press
    // is the code written to the power node, and keys the resulting key bits.
    const char* name;
    const char* text;        // null: no file
    std::vector<int> codes;  // UP DOWN MENU OK POWER MODE RESET HOME
    int press;               // a key code pressed on the power node
    unsigned keys;           // then the key bits; 0 with the unknown-key line
};

std::vector<LayoutFileCase> LayoutFiles() {
    // Static so that its c_str(), stored in the returned cases, stays valid after the function
    // returns.
    const std::string a40(40, 'A');
    static const std::string long_words = a40 + " 103 UP\nkey 108 " + a40 + "\nkey 105 DOWN\n";
    return {
        {"UpTwiceTheLaterCounts", "key 100 UP\nkey 103 UP\n", {103, 0, 0, 0, 0, 0, 0, 0}, 103, kUp},
        {"NamesAreCaseSensitive", "key 103 up\n", {0, 0, 0, 0, 0, 0, 0, 0}, 103, 0},
        {"OkAndHomeOneCodeGiveOk",
         "key 352 OK\nkey 352 HOME\n",
         {0, 0, 0, 352, 0, 0, 0, 352},
         352,
         kOk},
        {"LongWordsAreCut", long_words.c_str(), {103, 105, 0, 0, 0, 0, 0, 0}, 105, kDown},
        {"CodeNotANumberSkipsTheTriple",
         "key 1O3 UP key 108 DOWN\n",
         {0, 108, 0, 0, 0, 0, 0, 0},
         103,
         0},
        {"IncompleteLastTriple", "key 108 DOWN key 103", {0, 108, 0, 0, 0, 0, 0, 0}, 103, 0},
        {"NoFile", nullptr, {0, 0, 0, 0, 0, 0, 0, 0}, 352, 0},
    };
}

class LayoutFileTest : public VeltokeytslibTest,
                       public ::testing::WithParamInterface<LayoutFileCase> {};

TEST_P(LayoutFileTest, TableAndKey) {
    const LayoutFileCase& c = GetParam();
    // The engine reads the layout file during start, so the case's text must be in place first.
    SetLayout(c.text);
    ASSERT_EQ(0, Start());
    // The standard layout is restored at once, since the table was already read and later tests
    // expect the standard layout.
    SetLayout(ota_test::KeyLayoutText().c_str());
    std::vector<int> codes;
    for (int i = 0; i < VELTOKEYTSLIB_NR_KEYS; i++)
        codes.push_back(veltokeytslib_key_table()[i].code);
    EXPECT_EQ(c.codes, codes);
    ASSERT_TRUE(power_->Write(ota_test::InputEventRecord(EV_KEY, c.press, 1)));
    EXPECT_EQ(2, Wait(1000));
    std::string err;
    EXPECT_EQ(c.keys, Keys(&err));
    // A known key gives its bit and no line; an unknown code gives no bits and the unknown-key
    // line with the pressed code.
    EXPECT_EQ(c.keys ? "" : "IAL: unknown key pressed 22<" + std::to_string(c.press) + ">\n", err);
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, LayoutFileTest, ::testing::ValuesIn(LayoutFiles()),
                         [](const ::testing::TestParamInfo<LayoutFileCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- touch through the real tslib ----

TEST_F(VeltokeytslibTest, TouchThroughTslib) {
    ASSERT_EQ(0, Start());
    // Two presses in one write; the first sample read gives the first record's position.
    ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(true, 100, 50) +
                              ota_test::TouchkitRecord(true, 101, 51)));
    EXPECT_EQ(IAL_MOUSEEVENT, Wait(1000));
    EXPECT_EQ(1, Rec()->update_mouse());
    int x = -1, y = -1;
    Rec()->get_mouse_xy(&x, &y);
    EXPECT_EQ(100, x);
    EXPECT_EQ(50, y);
    EXPECT_EQ(1, Rec()->get_mouse_button());
    EXPECT_EQ(1, Rec()->update_mouse());  // the same pressure: the toggle lets one through
    EXPECT_EQ(0, Rec()->update_mouse());  // drained, no wait
    // Touch switched off through the library: the release is read and lost.
    EnableInputMouse(0);
    ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(false, 101, 51)));
    EXPECT_EQ(IAL_MOUSEEVENT, Wait(1000));
    // The release is read while touch is off: update_mouse gives 0 and the button stays down.
    EXPECT_EQ(0, Rec()->update_mouse());
    EXPECT_EQ(1, Rec()->get_mouse_button());
    EXPECT_EQ(0, Wait(50));  // consumed: nothing is delivered late
    EnableInputMouse(1);
    // The same release again, now with touch on, puts the button up.
    ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(false, 101, 51)));
    EXPECT_EQ(IAL_MOUSEEVENT, Wait(1000));
    EXPECT_EQ(1, Rec()->update_mouse());
    EXPECT_EQ(0, Rec()->get_mouse_button());
}

// Released reports with no press before them: tslib reads each one and pthres drops it. Many
// in a row (a light press) leave touch watched.
TEST_F(VeltokeytslibTest, ReportsDroppedByTslibKeepTouch) {
    // pthres with pmin=1 drops released reports that have no press before them, so each record is
    // read and gives no sample.
    ASSERT_TRUE(
        WriteFile(tslib_.conf, "module_raw touchkit\nmodule pthres pmin=1\nmodule linear\n"));
    ASSERT_EQ(0, Start());
    int passes = 0;
    std::string lines;
    // Twice the engine's idle limit, so a count of dropped reports reaching that limit would show
    // up as touch being stopped.
    for (int i = 0; i < 2 * VELTOKEYTSLIB_TOUCH_IDLE_LIMIT; i++) {
        ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(false, 10, 10)));
        std::string err;
        int w = Wait(1000, &err), m = -1;
        lines += err + ota_test::Capture([&] { m = Rec()->update_mouse(); }).err;
        if (w != IAL_MOUSEEVENT || m != 0)
            break;  // touch stopped: the rest would only wait out their time-outs
        passes++;
    }
    EXPECT_EQ(2 * VELTOKEYTSLIB_TOUCH_IDLE_LIMIT, passes);
    EXPECT_EQ("", lines);
    // A press after the run still arrives, which proves touch stayed watched.
    ASSERT_TRUE(touch_->Write(ota_test::TouchkitRecord(true, 30, 40)));
    EXPECT_EQ(IAL_MOUSEEVENT, Wait(1000));
    EXPECT_EQ(1, Rec()->update_mouse());
    int x = -1, y = -1;
    Rec()->get_mouse_xy(&x, &y);
    EXPECT_EQ(30, x);
    EXPECT_EQ(40, y);
    EXPECT_EQ(1, Rec()->get_mouse_button());
}

// A backlog of released reports that pthres drops (the event thread was not scheduled while
// they came), then a press, all written at once: read pass by pass as the event thread reads,
// the press comes and touch stays watched.
TEST_F(VeltokeytslibTest, BacklogDroppedByTslibThenAPress) {
    ASSERT_TRUE(
        WriteFile(tslib_.conf, "module_raw touchkit\nmodule pthres pmin=1\nmodule linear\n"));
    ASSERT_EQ(0, Start());
    // The backlog is written together with one press in a single write.
    const int kBacklog = 1200;
    std::string bytes;
    for (int i = 0; i < kBacklog; i++)
        bytes += ota_test::TouchkitRecord(false, 10, 10);
    ASSERT_TRUE(touch_->Write(bytes + ota_test::TouchkitRecord(true, 30, 40)));
    int passes = 0, samples = 0;
    std::string lines;
    // Each pass is one wait, then update_mouse until it has no sample. The loop ends at the first
    // sample or after more passes than there are backlog records.
    while (samples == 0 && passes <= kBacklog) {
        std::string err;
        int w = Wait(1000, &err);
        lines += err;
        if (w != IAL_MOUSEEVENT)
            break;
        passes++;
        lines += ota_test::Capture([&] {
                     while (Rec()->update_mouse() == 1)
                         samples++;
                 }).err;
    }
    EXPECT_EQ("", lines);
    EXPECT_EQ(1, samples) << "after " << passes << " passes";
    int x = -1, y = -1;
    Rec()->get_mouse_xy(&x, &y);
    EXPECT_EQ(30, x);
    EXPECT_EQ(40, y);
    EXPECT_EQ(1, Rec()->get_mouse_button());
    // The touch descriptor is still open after the backlog.
    EXPECT_GE(veltokeytslib_view().touch_fd, 0);
}

// ---- descriptors ----

TEST_F(VeltokeytslibTest, NodesAreBlockingReadOnlyAndCloseOnExec) {
    ASSERT_EQ(0, Start());
    VeltoKeyTslibView v = veltokeytslib_view();
    // Only the key nodes are checked for mode and blocking; the touch descriptor belongs to tslib,
    // and only its close-on-exec flag is checked.
    for (int fd : {v.power_key_fd, v.normal_key_fd}) {
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(O_RDONLY, fl & O_ACCMODE);
        EXPECT_EQ(0, fl & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(fcntl(v.touch_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(power_->path(), FdTarget(v.power_key_fd));
    EXPECT_EQ(normal_->path(), FdTarget(v.normal_key_fd));
    EXPECT_EQ(touch_->path(), FdTarget(v.touch_fd));

    // A child that runs another program gets none of them.
    int p[2];
    // The pipe itself is close-on-exec; dup2 onto 1 gives the child a copy without that flag, so
    // the listing must show standard output as a pipe.
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(p[1], 1);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd", (char*)nullptr);
        _exit(127);
    }
    close(p[1]);
    std::string listing;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        listing.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    EXPECT_NE(std::string::npos, listing.find("1 -> pipe:")) << listing;
    // No descriptor in the child may point into the test's directory, which holds all three nodes.
    EXPECT_EQ(std::string::npos, listing.find(dir_)) << listing;
}

TEST_F(VeltokeytslibTest, KeyNodeOpenWaitsForAWriter) {
    // A FIFO that no one has opened for writing, unlike the InputNode nodes.
    const std::string bare = dir_ + "/bare";
    ASSERT_EQ(0, mkfifo(bare.c_str(), 0600));
    cfg_.Set("system", "mdev0", bare);
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Opening for writing lets the engine's read-only open of the FIFO return.
        int fd = open(bare.c_str(), O_WRONLY | O_CLOEXEC);  // meets the engine's open
        std::string rec = Press("POWER");
        EXPECT_EQ((ssize_t)rec.size(), write(fd, rec.data(), rec.size()));
        // The written record stays in the FIFO after the writer closes, so the wait below still
        // reads it.
        close(fd);
    });
    ASSERT_EQ(0, Start());
    writer.join();
    // The start must have waited for the writer's 200 ms delay; 150 ms leaves a margin for timer
    // granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(2, Wait(1000));
    EXPECT_EQ(kPower, Keys());
    unlink(bare.c_str());
}

TEST_F(VeltokeytslibTest, NodeOpenedAsDescriptorZeroIsWatched) {
    strcpy(ETCFILEPATH, cfg_.Write().c_str());
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // With descriptor 0 closed, the first node the engine opens, the power node, gets 0 as the
    // lowest free descriptor.
    close(0);
    int rc = mg_InitIAL();  // not captured: capturing would take descriptor 0
    started_ = rc == 0;
    int power_fd = veltokeytslib_view().power_key_fd;
    ASSERT_TRUE(power_->Write(Press("POWER")));
    // The wait and the key read run only when the start succeeded; -99 marks that they were
    // skipped.
    int r = rc == 0 ? Wait(1000) : -99;
    unsigned keys = rc == 0 ? Keys() : 0;
    // The engine is terminated and descriptor 0 restored before any expectation, so a failed
    // expectation leaves neither behind.
    mg_TerminateIAL();
    started_ = false;
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, power_fd);
    EXPECT_EQ(2, r);
    EXPECT_EQ(kPower, keys);
}

// Closes the filler descriptors and puts the descriptor limit back, at the latest when the test
// returns, an ASSERT included.
class FillerGuard {
  public:
    explicit FillerGuard(const struct rlimit& old) : old_(old) {}
    ~FillerGuard() { Restore(); }
    FillerGuard(const FillerGuard&) = delete;
    FillerGuard& operator=(const FillerGuard&) = delete;

    // Safe to call twice: the list is emptied after closing, and the limit is restored only once.
    void Restore() {
        for (int fd : fds)
            close(fd);
        fds.clear();
        if (!restored_)
            setrlimit(RLIMIT_NOFILE, &old_);
        restored_ = true;
    }

    std::vector<int> fds;

  private:
    struct rlimit old_;
    bool restored_ = false;
};

TEST_F(VeltokeytslibTest, DescriptorsBeyondTheSelectSetCountAsNotOpened) {
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    // The soft limit is raised to FD_SETSIZE + 64 below, which the hard limit must allow.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < FD_SETSIZE + 64) {
        GTEST_SKIP() << "descriptor limit " << old.rlim_max;
    }
    strcpy(ETCFILEPATH, cfg_.Write().c_str());
    const std::string out_path = dir_ + "/stdout";
    // Opened before the limit is raised and the fillers are opened, so this file does not take the
    // spare descriptor later.
    int out_file = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int saved_out = dup(1);
    ASSERT_GE(out_file, 0);
    ASSERT_GE(saved_out, 0);
    struct rlimit raised = old;
    raised.rlim_cur = FD_SETSIZE + 64;
    FillerGuard guard(old);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    // Fill every descriptor below FD_SETSIZE but one: the power node takes that one, the
    // normal node and the touch device get FD_SETSIZE.
    std::vector<int>& fillers = guard.fds;
    // Opens /dev/null at the lowest free descriptors until FD_SETSIZE - 1 is reached, or until
    // opening fails, which the assertions below reject.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1)
            break;
    }
    ASSERT_FALSE(fillers.empty());
    ASSERT_EQ(FD_SETSIZE - 1, fillers.back());
    // After the middle filler is closed, the spare is the only free descriptor below FD_SETSIZE.
    int spare = fillers[fillers.size() / 2];
    close(spare);
    fillers.erase(fillers.begin() + fillers.size() / 2);
    // Standard output into a file opened before, so that nothing takes the spare descriptor.
    fflush(stdout);
    // Output goes to the file through a dup2 onto 1, which takes no new descriptor.
    dup2(out_file, 1);
    int rc = mg_InitIAL();
    fflush(stdout);
    dup2(saved_out, 1);
    started_ = rc == 0;
    VeltoKeyTslibView v = veltokeytslib_view();
    // fcntl on a closed descriptor gives -1, so this shows that the engine closed the descriptor
    // at FD_SETSIZE it had opened.
    int beyond = fcntl(FD_SETSIZE, F_GETFD);
    guard.Restore();
    close(saved_out);
    std::string printed(4096, '\0');
    // The file offset sits at the end after the writes, so the file is read from offset 0.
    ssize_t n = pread(out_file, &printed[0], printed.size(), 0);
    printed.resize(n > 0 ? (size_t)n : 0);
    close(out_file);
    unlink(out_path.c_str());
    EXPECT_EQ(0, rc);
    EXPECT_EQ(spare, v.power_key_fd);
    EXPECT_EQ(-1, v.normal_key_fd);
    EXPECT_FALSE(v.ts_open);
    EXPECT_EQ(-1, beyond);  // closed again
    EXPECT_TRUE(MatchesLines(kTslibNotReady + kNormalNotReady, printed)) << printed;
}

// ---- nodes that end or never drain: the event thread sleeps ----

struct QuietCase {
    // err_regex must match all the stderr output of the event-thread run.
    const char* name;
    const char* conf;        // ts.conf for the touch device (null: the usual one)
    bool touch_regular;      // the touch device is a regular file
    bool end_keys;           // the key nodes lose their last writer
    const char* err_regex;   // the engine's lines while the event thread runs
    bool power_dir = false;  // the power node is a directory: ready, and every read fails
};

// Each case leaves a node that is ready for reading at every wait but gives no input. The event
// thread must stop watching that node instead of spinning.
const QuietCase kQuiet[] = {
    {"KeyNodesAtEndOfFile", nullptr, false, true,
     "veltokeytslib: the (normal|power) key input node is closed, end of file\n"
     "veltokeytslib: the (normal|power) key input node is closed, end of file\n"},
    // tslib's input module cannot read a FIFO: an error on every read (ENOTTY; ENOSYS under
    // qemu-arm, which does not pass the evdev requests on).
    {"TouchNodeTslibCannotRead", "module_raw input\n", false, false,
     "tslib: Selected device is not a Linux input event device\n"
     "veltokeytslib: touch input stops, read failed: (Inappropriate ioctl for device|Function "
     "not implemented)\n"},
    // A regular file is ready at every wait; at its end tslib gives -1 without an errno.
    {"TouchNodeAtItsEnd", nullptr, true, false,
     "veltokeytslib: touch input stops, read failed: result -1\n"},
    {"PowerNodeIsADirectory", nullptr, false, false,
     "veltokeytslib: the power key input node is closed, Is a directory\n", true},
};

class QuietTest : public VeltokeytslibTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTest, EventThreadSleeps) {
    const QuietCase& c = GetParam();
    if (c.conf) {
        ASSERT_TRUE(WriteFile(tslib_.conf, c.conf));
        // The bytes make the FIFO ready to read, so tslib's failing read happens on the first
        // wait.
        ASSERT_TRUE(touch_->Write("garbage"));
    }
    if (c.touch_regular) {
        const std::string file = dir_ + "/touch-file";
        // One record in a regular file: the first read takes it, and later reads reach the end of
        // the file.
        ASSERT_TRUE(WriteFile(file, ota_test::TouchkitRecord(true, 5, 5)));
        cfg_.Set("system", "mdev2", file);
    }
    const std::string power_dir = dir_ + "/power-dir";
    if (c.power_dir) {
        ASSERT_EQ(0, mkdir(power_dir.c_str(), 0700));
        cfg_.Set("system", "mdev0", power_dir);
    }
    ASSERT_TRUE(StartEvents("100000"));
    // The key FIFOs lose their last writer only after the start, so their opens did not block.
    if (c.end_keys) {
        power_.reset();
        normal_.reset();
    }
    double cpu = -1;
    Output run = ota_test::Capture(
        [&] { cpu = RunEventLoop([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }); });
    EXPECT_GE(cpu, 0);
    // Under 0.3 s of CPU in a one-second run: a thread that kept waking on a ready node would use
    // far more.
    EXPECT_LT(cpu, 0.3) << "the event thread spins";
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err_regex))) << run.err;
    VeltoKeyTslibView v = veltokeytslib_view();
    EXPECT_EQ(c.end_keys || c.power_dir, v.power_key_fd == -1);
    EXPECT_EQ(c.end_keys, v.normal_key_fd == -1);
    // Only the touch descriptor that failed is closed, while tslib itself stays open.
    EXPECT_EQ(c.conf || c.touch_regular, v.touch_fd == -1);
    EXPECT_TRUE(v.ts_open);  // closed by the termination
    unlink((dir_ + "/touch-file").c_str());
    rmdir(power_dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Veltokeytslib, QuietTest, ::testing::ValuesIn(kQuiet),
                         [](const ::testing::TestParamInfo<QuietCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- the event thread and the desktop queue ----

TEST_F(VeltokeytslibTest, FullDesktopQueueDropsTheRest) {
    // The 5 s time-out keeps time-out messages out of the two slots during the run.
    ASSERT_TRUE(StartEvents("5000000"));
    MSGQUEUE* queue = mg_CreateMsgQueue(2);
    ASSERT_NE(nullptr, queue);
    // The event thread posts into this queue through the global.
    __mg_dsk_msg_queue = queue;
    bool written = true;
    int pending = -1;
    Output run = ota_test::Capture([&] {
        RunEventLoop(
            [&] {
                for (const char* key : {"OK", "UP"}) {
                    // Four keys: OK down and up, then UP down and up, each followed by a Syn()
                    // record.
                    written = normal_->Write(Press(key) + Syn()) && written;
                    written = normal_->Write(Release(key) + Syn()) && written;
                }
                // Read to the last record (an end of report): every key before it is handled.
                pending = PendingAfterDrain(*normal_);
            },
            [&] { normal_->Write(Syn()); });
    });
    EXPECT_TRUE(written);
    EXPECT_EQ(0, pending);
    __mg_dsk_msg_queue = nullptr;
    std::vector<MSG> got = TakeAll(queue);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((UINT)MSG_KEYDOWN, got[0].message);
    // 0x82 is OK's byte in the key state, the byte behind kOk; only OK's down and up fit in the
    // queue of two.
    EXPECT_EQ((WPARAM)0x82, got[0].wParam);
    EXPECT_EQ((UINT)MSG_KEYUP, got[1].message);
    EXPECT_EQ((WPARAM)0x82, got[1].wParam);
    // All four keys were translated; the last two found the queue full.
    size_t parsed = 0;
    // Counts the lines the library prints when it translates a key, one per key.
    for (size_t at = 0; (at = run.err.find("ParseEvent Msg.wParam", at)) != std::string::npos; at++)
        parsed++;
    EXPECT_EQ(4u, parsed) << run.err;
}

// A key down when its node ends: the library makes the key-up, and no repeat follows.
TEST_F(VeltokeytslibTest, HeldKeyGoesUpWhenItsNodeEnds) {
    ASSERT_TRUE(StartEvents("100000"));
    MSGQUEUE* queue = mg_CreateMsgQueue(256);
    ASSERT_NE(nullptr, queue);
    __mg_dsk_msg_queue = queue;
    bool written = false;
    Output run = ota_test::Capture([&] {
        RunEventLoop([&] {
            written = normal_->Write(Press("OK") + Syn());
            // While the key stays down, the library posts repeats as further key-downs.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // repeats come
            normal_.reset();
            // Long enough for several 100 ms time-outs after the key-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        });
    });
    __mg_dsk_msg_queue = nullptr;
    std::vector<MSG> got = TakeAll(queue);
    EXPECT_TRUE(written);
    int downs = 0, ups = 0, timeouts_after_up = 0;
    for (const MSG& msg : got) {
        if (msg.message == MSG_TIMEOUT) {
            // Adds 1 for each time-out after the key-up and 0 before it, since ups is 0 or 1.
            timeouts_after_up += ups;
            continue;
        }
        // Only time-out messages may follow the key-up, so no repeat comes after it.
        EXPECT_EQ(0, ups) << "a message after the key-up: " << msg.message;
        EXPECT_EQ((WPARAM)0x82, msg.wParam);
        if (msg.message == MSG_KEYUP)
            ups++;
        else if (msg.message == MSG_KEYDOWN)
            downs++;
        else
            ADD_FAILURE() << "message " << msg.message;
    }
    EXPECT_GE(downs, 2);  // the press and its repeats
    EXPECT_EQ(1, ups);
    EXPECT_GE(timeouts_after_up, 3);
    EXPECT_NE(std::string::npos,
              run.err.find("veltokeytslib: the normal key input node is closed, end of file\n"))
        << run.err;
}

// Touch switched off and on from another thread while the event thread reads samples.
TEST_F(VeltokeytslibTest, EnableInputMouseFromAnotherThread) {
    ASSERT_TRUE(StartEvents("100000"));
    MSGQUEUE* queue = mg_CreateMsgQueue(64);
    ASSERT_NE(nullptr, queue);
    __mg_dsk_msg_queue = queue;
    bool written = true;
    int pending = -1;
    ota_test::Capture([&] {
        RunEventLoop([&] {
            std::atomic<bool> stop{false};
            std::thread toggler([&] {
                // Starts with 0 and then flips every 200 microseconds until told to stop.
                for (int i = 0; !stop.load(); i++) {
                    EnableInputMouse(i & 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                // Touch is left on, as the view check below expects.
                EnableInputMouse(1);
            });
            for (int i = 0; i < 200; i++) {
                // Every fourth record is a release and x moves one step per record.
                written =
                    touch_->Write(ota_test::TouchkitRecord(i % 4 != 3, 10 + i, 20)) && written;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            pending = PendingAfterDrain(*touch_);
            stop.store(true);
            toggler.join();
        });
    });
    __mg_dsk_msg_queue = nullptr;
    int mouse = 0;
    for (const MSG& m : TakeAll(queue))
        mouse += m.message != MSG_TIMEOUT;
    EXPECT_TRUE(written);
    EXPECT_EQ(0, pending);
    // At least one mouse message got through while the toggling went on.
    EXPECT_GT(mouse, 0);
    VeltoKeyTslibView v = veltokeytslib_view();
    EXPECT_EQ(1, v.mouse_enabled);
    EXPECT_GE(v.touch_fd, 0);
}

TEST_F(VeltokeytslibTest, InitGuiCyclesLeaveNoDescriptors) {
    cfg_.Set("event", "timeoutusec", "100000");
    strcpy(ETCFILEPATH, cfg_.Write().c_str());
    // InitGUI reads its configuration from the file this variable names.
    EnvVar cfg("MG_CFG_FILE", ETCFILEPATH);
    auto cycle = [&] {
        int rc = -1;
        VeltoKeyTslibView up = {};
        ota_test::Capture([&] {
            rc = InitGUI(0, (const char**)nullptr);
            // The view is taken between InitGUI and TerminateGUI, while the nodes are open.
            up = veltokeytslib_view();
            if (rc == 0)
                TerminateGUI(0);
        });
        ASSERT_EQ(0, rc);
        EXPECT_GE(up.power_key_fd, 0);
        EXPECT_GE(up.normal_key_fd, 0);
        EXPECT_TRUE(up.ts_open);
        VeltoKeyTslibView v = veltokeytslib_view();
        EXPECT_EQ(-1, v.power_key_fd);
        EXPECT_EQ(-1, v.normal_key_fd);
        EXPECT_FALSE(v.ts_open);
    };
    // The first cycle is left out of the count, so anything it opens once and keeps is not counted
    // as a leak.
    cycle();
    int before = CountFds();
    for (int i = 0; i < 5; i++)
        cycle();
    // Five more cycles must leave the count of open descriptors unchanged.
    EXPECT_EQ(before, CountFds());
    ETCFILEPATH[0] = '\0';
}

}  // namespace
