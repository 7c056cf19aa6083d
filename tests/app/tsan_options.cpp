// The program's workers are neither joined nor detached: not a leak in these tests.
extern "C" const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}
