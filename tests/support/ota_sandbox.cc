// ota-sandbox: runs a program inside new mount and PID namespaces with a private /dev, the
// host tree read-only, test files bound over fixed paths and recorders in place of reboot,
// halt, poweroff, shutdown, pidof and sml (a fake flashing tool that can also record its
// arguments and act by a script). With the recorders, a stand-in camera application named
// tarvik runs beside the program, so that "kill -9 $(pidof tarvik)" reaches a real process.
// The program never runs outside the sandbox.
// Optionally the run ends when a given line is recorded, or after a time limit.
#include "fake_sml.h"
#include "sandbox_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kNoSandbox = 77;
constexpr int kTimedOut = 124;
constexpr int kPollMs = 10;

struct BindSpec {
    std::string source, target;
    bool read_only;
    int fd;
};

struct Options {
    std::vector<BindSpec> binds;
    std::vector<std::string> env;
    std::string preload, fakedev_config, fakedev_log, record, emulator, chdir_to;
    int sml_exit = 0;
    std::string sml_args, sml_script, sml_timeline;
    bool stop_on_record = false;
    std::string stop_line;
    int timeout = 0;  // seconds, 0: none
    std::vector<std::string> command;
};

const char kUsage[] =
    "usage: ota-sandbox [--bind SRC:DST] [--ro-bind SRC:DST] [--env NAME=VALUE]\n"
    "                   [--preload /abs/lib.so] [--fakedev-config FILE]\n"
    "                   [--fakedev-log FILE] [--record FILE] [--sml-exit N]\n"
    "                   [--sml-args FILE] [--sml-script FILE] [--sml-timeline PATH]\n"
    "                   [--stop-on-record LINE] [--timeout SECONDS]\n"
    "                   [--chdir DIR] [--emulator qemu-arm] -- command args...\n"
    "       ota-sandbox --help\n";

const char kHelp[] =
    "Runs the command inside new mount and PID namespaces: the host tree read-only, a private\n"
    "/dev, a fresh /proc, CAP_SYS_BOOT dropped. Only the binds, /dev and the record and log\n"
    "files are writable.\n"
    "  --bind SRC:DST        bind SRC over DST (writable); --ro-bind: read-only\n"
    "  --env NAME=VALUE      set a variable for the command\n"
    "  --preload LIB         LD_PRELOAD for the command (the fake-device library)\n"
    "  --fakedev-config FILE, --fakedev-log FILE   the fake devices' configuration and log\n"
    "  --record FILE         recorders over reboot, halt, poweroff, shutdown, pidof and sml\n"
    "                        append their command lines to FILE; a stand-in camera\n"
    "                        application named tarvik runs, and pidof finds it\n"
    "  --sml-exit N, --sml-args FILE, --sml-script FILE, --sml-timeline PATH\n"
    "                        the sml recorder's status, argument records, script, timeline\n"
    "  --stop-on-record LINE end the run when LINE is recorded (exit 0)\n"
    "  --timeout SECONDS     end the run after that long (exit 124)\n"
    "  --chdir DIR           start the command in DIR (as the sandbox sees it)\n"
    "  --emulator PROGRAM    run the command through PROGRAM (qemu-arm)\n"
    "Exit status: the command's (128 + signal), 0 when stopped by --stop-on-record, 124 after\n"
    "--timeout, 127 when the command cannot be run, 2 for bad options, 77 when the sandbox\n"
    "cannot be made.\n";

[[noreturn]] void Usage(const std::string& problem) {
    fprintf(stderr, "ota-sandbox: %s\n%s", problem.c_str(), kUsage);
    exit(2);
}

[[noreturn]] void NoSandbox(const std::string& why) {
    fprintf(stderr, "ota-sandbox: cannot make the sandbox: %s\n", why.c_str());
    _exit(kNoSandbox);
}

// Absolute form of a path that exists (symlinks resolved).
std::string Absolute(const std::string& path, const char* what) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        Usage(std::string(what) + " " + path + ": " + strerror(errno));
    return buf;
}

// Creates the file when missing (it belongs to the caller) and gives its absolute path.
std::string Writable(const std::string& path, const char* what) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        Usage(std::string(what) + " " + path + ": " + strerror(errno));
    close(fd);
    return Absolute(path, what);
}

Options Parse(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc)
            Usage(std::string(name) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help") {
            printf("%s\n%s", kUsage, kHelp);
            exit(0);
        }
        if (arg == "--bind" || arg == "--ro-bind") {
            std::string spec = value(arg.c_str());
            size_t colon = spec.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size())
                Usage(arg + " wants SRC:DST, got \"" + spec + "\"");
            std::string target = spec.substr(colon + 1);
            if (target[0] != '/')
                Usage(arg + " target must be absolute: " + target);
            o.binds.push_back(BindSpec{Absolute(spec.substr(0, colon), "bind source"), target,
                                       arg == "--ro-bind", -1});
        } else if (arg == "--env") {
            std::string kv = value("--env");
            if (kv.find('=') == std::string::npos || kv[0] == '=')
                Usage("--env wants NAME=VALUE, got \"" + kv + "\"");
            o.env.push_back(kv);
        } else if (arg == "--preload") {
            o.preload = value("--preload");
            if (o.preload[0] != '/')
                Usage("--preload wants an absolute path");
            Absolute(o.preload, "preload library");
        } else if (arg == "--fakedev-config") {
            o.fakedev_config = Absolute(value("--fakedev-config"), "fakedev config");
        } else if (arg == "--fakedev-log") {
            o.fakedev_log = Writable(value("--fakedev-log"), "fakedev log");
        } else if (arg == "--record") {
            o.record = Writable(value("--record"), "record file");
        } else if (arg == "--sml-exit") {
            std::string n = value("--sml-exit");
            char* end = nullptr;
            long v = strtol(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || v < 0 || v > 255)
                Usage("--sml-exit wants 0 to 255, got \"" + n + "\"");
            o.sml_exit = static_cast<int>(v);
        } else if (arg == "--sml-args") {
            o.sml_args = Writable(value("--sml-args"), "sml args file");
        } else if (arg == "--sml-script") {
            o.sml_script = Absolute(value("--sml-script"), "sml script");
        } else if (arg == "--sml-timeline") {
            o.sml_timeline = value("--sml-timeline");
            if (o.sml_timeline[0] != '/')
                Usage("--sml-timeline wants an absolute path");
        } else if (arg == "--stop-on-record") {
            o.stop_line = value("--stop-on-record");
            o.stop_on_record = true;
        } else if (arg == "--timeout") {
            std::string n = value("--timeout");
            char* end = nullptr;
            long v = strtol(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || v < 1 || v > 86400)
                Usage("--timeout wants 1 to 86400 seconds, got \"" + n + "\"");
            o.timeout = static_cast<int>(v);
        } else if (arg == "--emulator") {
            o.emulator = value("--emulator");
        } else if (arg == "--chdir") {
            o.chdir_to = value("--chdir");
            if (o.chdir_to[0] != '/')
                Usage("--chdir wants an absolute path");
        } else {
            Usage("unknown option " + arg);
        }
    }
    for (; i < argc; ++i)
        o.command.push_back(argv[i]);
    if (o.command.empty())
        Usage("no command given after --");
    if (o.stop_on_record && o.record.empty())
        Usage("--stop-on-record needs --record");
    const std::pair<const char*, const std::string*> sml_options[] = {
        {"--sml-args", &o.sml_args},
        {"--sml-script", &o.sml_script},
        {"--sml-timeline", &o.sml_timeline}};
    for (const auto& option : sml_options)
        if (!option.second->empty() && o.record.empty())
            Usage(std::string(option.first) + " needs --record");
    return o;
}

// Single-quoted for sh.
std::string Quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool WriteScript(const std::string& path, const std::string& body, std::string* why) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *why = "cannot replace " + path + ": " + strerror(errno);
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
        *why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    ssize_t n = write(fd, body.data(), body.size());
    close(fd);
    if (n != static_cast<ssize_t>(body.size())) {
        *why = "short write to " + path;
        return false;
    }
    return true;
}

bool IsRealDir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Programs of the sandbox's own, in its /dev: the real pidof under its own name and the
// stand-in camera application.
const char kBinDir[] = "/dev/.ota/bin";
const char kStandIn[] = "tarvik";

// The first of the paths that resolves to a regular executable, resolved; "" when none does.
std::string FindProgram(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        char buf[PATH_MAX];
        struct stat st;
        if (realpath(path, buf) != nullptr && stat(buf, &st) == 0 && S_ISREG(st.st_mode) &&
            access(buf, X_OK) == 0)
            return buf;
    }
    return "";
}

bool CopyFile(const std::string& from, const std::string& to, std::string* why) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *why = "cannot read " + from + ": " + strerror(errno);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (out < 0) {
        *why = "cannot write " + to + ": " + strerror(errno);
        close(in);
        return false;
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    }
    close(in);
    if (close(out) != 0 || !ok) {
        *why = "cannot copy " + from + " to " + to;
        return false;
    }
    return true;
}

// Starts the stand-in camera application: a copy of sleep named tarvik, so that its process
// name, its program file and its argv[0] all say tarvik. Returns its pid once it runs the
// copy (so that pidof finds it), or -1.
pid_t StartStandIn(std::string* why) {
    const std::string sleep = FindProgram({"/usr/bin/sleep", "/bin/sleep"});
    const std::string path = std::string(kBinDir) + "/" + kStandIn;
    if (sleep.empty()) {
        *why = "no sleep program for the stand-in " + std::string(kStandIn);
        return -1;
    }
    if (!CopyFile(sleep, path, why))
        return -1;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        close(ready[0]);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            dup2(null, fd);
        execl(path.c_str(), kStandIn, "infinity", static_cast<char*>(nullptr));
        int err = errno;
        ssize_t ignored = write(ready[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(ready[1]);
    int err = 0;
    ssize_t n;
    while ((n = read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 0) {  // the exec failed
        *why = "cannot run the stand-in " + path + ": " + strerror(err);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Tells how the stand-in ended, in one write (the command's output goes to the same place).
void ReportStandIn(pid_t pid, int status) {
    char line[160];
    int n;
    if (WIFSIGNALED(status))
        n = snprintf(line, sizeof line,
                     "ota-sandbox: the stand-in %s (pid %d) was killed by signal %d\n", kStandIn,
                     static_cast<int>(pid), WTERMSIG(status));
    else
        n = snprintf(line, sizeof line, "ota-sandbox: the stand-in %s (pid %d) exited with %d\n",
                     kStandIn, static_cast<int>(pid), WEXITSTATUS(status));
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
}

// Recorder scripts over every spelling of the commands (/bin and /sbin are links into /usr on
// merged systems; reboot itself is a link to systemctl, so the link is replaced, not followed).
// The pidof recorder then runs the real pidof, which sees only the sandbox's processes.
bool InstallRecorders(const Options& o, std::string* why) {
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin"};
    const std::string real_pidof =
        FindProgram({"/usr/bin/pidof", "/bin/pidof", "/usr/sbin/pidof", "/sbin/pidof"});
    const std::string pidof_copy = std::string(kBinDir) + "/pidof";
    if (mkdir(kBinDir, 0755) != 0) {
        *why = std::string("cannot make ") + kBinDir + ": " + strerror(errno);
        return false;
    }
    // A copy under its own name, so that a multi-call program (killall5) acts as pidof; a
    // link could reach the recorder itself once the overlay covers the program's folder.
    if (!real_pidof.empty() && !CopyFile(real_pidof, pidof_copy, why))
        return false;
    if (!ota_test::setup::OverlayDir("/usr", why))
        return false;
    for (const char* dir : {"/bin", "/sbin"}) {
        if (IsRealDir(dir)) {
            if (!ota_test::setup::OverlayDir(dir, why))
                return false;
            dirs.push_back(dir);
        }
    }
    const std::string record = Quote(o.record);
    // The fake sml reads its settings from these variables; the call counter lives in the
    // sandbox's own tmpfs.
    const std::string sml_settings =
        "OTA_SML_ARGS=" + Quote(o.sml_args) + "\nOTA_SML_SCRIPT=" + Quote(o.sml_script) +
        "\nOTA_SML_TIMELINE=" + Quote(o.sml_timeline) +
        "\nOTA_SML_COUNT=" + Quote(std::string(ota_test::setup::kWorkDir) + "/sml-count") +
        "\nOTA_SML_EXIT=" + std::to_string(o.sml_exit) + "\n";
    struct Recorder {
        const char* name;
        int code;
    };
    const Recorder recorders[] = {{"reboot", 0},   {"halt", 0},  {"poweroff", 0},
                                  {"shutdown", 0}, {"pidof", 1}, {"sml", o.sml_exit}};
    for (const Recorder& r : recorders) {
        std::string name = r.name;
        std::string body =
            "#!/bin/sh\n# ota-sandbox recorder\nIFS=' '\n"
            "if [ $# -gt 0 ]; then line=\"" +
            name + " $*\"; else line=\"" + name +
            "\"; fi\n"
            "printf '%s\\n' \"$line\" >> " +
            record + "\n";
        if (name == "sml")
            body += sml_settings + ota_test::FakeSmlBody();
        else if (name == "pidof" && !real_pidof.empty())
            body += "exec " + pidof_copy + " \"$@\"\n";
        else
            body += "exit " + std::to_string(r.code) + "\n";
        for (const std::string& dir : dirs)
            if (!WriteScript(dir + "/" + name, body, why))
                return false;
        // Earlier entries of PATH must not shadow the recorders.
        for (const char* local : {"/usr/local/bin/", "/usr/local/sbin/"}) {
            std::string shadow = local + name;
            struct stat st;
            if (lstat(shadow.c_str(), &st) == 0 && unlink(shadow.c_str()) != 0) {
                *why = "cannot remove " + shadow + ": " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int OpenPath(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        *why = "cannot open " + path + ": " + strerror(errno);
    return fd;
}

[[noreturn]] void RunCommand(const Options& o) {
    // The directory as the sandbox sees it, after the binds.
    if (!o.chdir_to.empty() && chdir(o.chdir_to.c_str()) != 0) {
        fprintf(stderr, "ota-sandbox: cannot change to %s: %s\n", o.chdir_to.c_str(),
                strerror(errno));
        _exit(127);
    }
    for (const std::string& kv : o.env)
        putenv(const_cast<char*>(kv.c_str()));
    if (!o.fakedev_config.empty())
        setenv("FAKEDEV_CONFIG", o.fakedev_config.c_str(), 1);
    if (!o.fakedev_log.empty())
        setenv("FAKEDEV_LOG", o.fakedev_log.c_str(), 1);
    std::vector<std::string> args;
    if (!o.emulator.empty()) {
        args.push_back(o.emulator);
        if (!o.preload.empty()) {
            args.push_back("-E");
            args.push_back("LD_PRELOAD=" + o.preload);
        }
    } else if (!o.preload.empty()) {
        setenv("LD_PRELOAD", o.preload.c_str(), 1);
    }
    if (!o.preload.empty()) {
        // A sanitized program otherwise refuses a library loaded ahead of its runtime.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string opts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
        setenv("ASAN_OPTIONS", (opts + "verify_asan_link_order=0").c_str(), 1);
    }
    args.insert(args.end(), o.command.begin(), o.command.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "ota-sandbox: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

int StatusCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Runs as the first process of the new PID namespace.
[[noreturn]] void Init(Options& o) {
    namespace setup = ota_test::setup;
    std::string why;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the namespace ends with the runner
    // Sources are opened before the private /dev and /proc hide anything.
    for (BindSpec& b : o.binds)
        if ((b.fd = OpenPath(b.source, &why)) < 0)
            NoSandbox(why);
    int record_fd = -1, log_fd = -1, args_fd = -1, script_fd = -1;
    if (!o.record.empty() && (record_fd = OpenPath(o.record, &why)) < 0)
        NoSandbox(why);
    if (!o.fakedev_log.empty() && (log_fd = OpenPath(o.fakedev_log, &why)) < 0)
        NoSandbox(why);
    if (!o.sml_args.empty() && (args_fd = OpenPath(o.sml_args, &why)) < 0)
        NoSandbox(why);
    if (!o.sml_script.empty() && (script_fd = OpenPath(o.sml_script, &why)) < 0)
        NoSandbox(why);
    if (!setup::MakePrivate(&why) || !setup::MakeTreeReadOnly(&why) || !setup::MountDev(&why) ||
        !setup::MountProc(&why))
        NoSandbox(why);
    if (record_fd >= 0 && !setup::Bind(FdPath(record_fd), o.record, false, true, &why))
        NoSandbox(why);
    if (log_fd >= 0 && !setup::Bind(FdPath(log_fd), o.fakedev_log, false, true, &why))
        NoSandbox(why);
    if (args_fd >= 0 && !setup::Bind(FdPath(args_fd), o.sml_args, false, true, &why))
        NoSandbox(why);
    if (script_fd >= 0 && !setup::Bind(FdPath(script_fd), o.sml_script, true, false, &why))
        NoSandbox(why);
    // Recorders first: their overlay over /usr must not hide binds made below it.
    if (!o.record.empty() && !InstallRecorders(o, &why))
        NoSandbox(why);
    for (const BindSpec& b : o.binds)
        if (!setup::Bind(FdPath(b.fd), b.target, b.read_only, !b.read_only, &why))
            NoSandbox(why);
    for (const BindSpec& b : o.binds)
        close(b.fd);
    for (int fd : {record_fd, log_fd, args_fd, script_fd})
        if (fd >= 0)
            close(fd);
    if (!setup::DropSysBoot(&why))
        NoSandbox(why);
    pid_t stand_in = -1;
    if (!o.record.empty() && (stand_in = StartStandIn(&why)) < 0)
        NoSandbox(why);
    pid_t child = fork();
    if (child < 0)
        NoSandbox(std::string("fork: ") + strerror(errno));
    if (child == 0)
        RunCommand(o);
    // Reap everything; the namespace ends when the command does.
    for (;;) {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid == child)
            _exit(StatusCode(status));
        if (pid == stand_in)
            ReportStandIn(pid, status);
        if (pid < 0 && errno != EINTR)
            _exit(1);
    }
}

// Looks for a line in the record file, reading only what was appended since the last look.
class RecordWatch {
  public:
    RecordWatch(int fd, std::string line) : fd_(fd), line_(std::move(line)) {
        struct stat st;
        if (fstat(fd_, &st) == 0)
            at_ = st.st_size;  // lines of earlier runs do not count
    }
    bool Seen() {
        char buf[4096];
        ssize_t n;
        while ((n = pread(fd_, buf, sizeof buf, at_)) > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            at_ += n;
        }
        size_t start = 0;
        for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
            if (pending_.compare(start, end - start, line_) == 0)
                return true;
        pending_.erase(0, start);  // keep a line still being written
        return false;
    }

  private:
    int fd_;
    std::string line_;
    off_t at_ = 0;
    std::string pending_;
};

double Since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Ends the namespace: its other processes die with their init.
void KillNamespace(pid_t init) {
    kill(init, SIGKILL);
    while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Polls until the namespace ends, the stop line is recorded (0) or the time runs out (124).
// A line recorded before the command ended also counts.
int Watch(pid_t init, const Options& o, RecordWatch& record, const timespec& start) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(init, &status, WNOHANG);
        if (done < 0 && errno != EINTR)
            NoSandbox(std::string("waitpid: ") + strerror(errno));
        bool stop = o.stop_on_record && record.Seen();
        if (done == init)
            return stop ? 0 : StatusCode(status);
        if (stop) {
            KillNamespace(init);
            return 0;
        }
        if (o.timeout > 0 && Since(start) >= o.timeout) {
            KillNamespace(init);
            fprintf(stderr, "ota-sandbox: timed out after %d s\n", o.timeout);
            return kTimedOut;
        }
        poll(nullptr, 0, kPollMs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    std::string why;
    // The host's record file, whatever the namespace mounts over its path later.
    int record_fd = -1;
    if (o.stop_on_record && (record_fd = open(o.record.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        Usage("record file " + o.record + ": " + strerror(errno));
    RecordWatch record(record_fd, o.stop_line);
    fflush(nullptr);
    if (!ota_test::setup::Unshare(CLONE_NEWPID, &why))
        NoSandbox(why);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t init = fork();
    if (init < 0)
        NoSandbox(std::string("fork: ") + strerror(errno));
    if (init == 0)
        Init(o);
    if (o.stop_on_record || o.timeout > 0)
        return Watch(init, o, record, start);
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR)
            NoSandbox(std::string("waitpid: ") + strerror(errno));
    }
    return StatusCode(status);
}
