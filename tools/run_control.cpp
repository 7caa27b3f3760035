/*
 * Lets a long run stop between files and chooses how many threads read for it. While a StopSignals
 * object lives, the handler records the first signal in a flag that stop_requested() polls; a
 * second signal restores the default action and raises itself again. The flag is never reset, so a
 * stop holds for the rest of the process.
 */
#include "run_control.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace {
volatile std::sig_atomic_t stop_signal = 0;
}  // namespace

extern "C" {
static void note_stop_signal(int signo) {
    if (stop_signal == 0) {
        stop_signal = signo;
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
    raise(signo);  // delivered once the handler returns
}
}

namespace dbcli {

int stop_signal_received() { return stop_signal; }

bool stop_requested() { return stop_signal != 0; }

StopSignals::StopSignals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // reads inside the library carry on
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

int import_workers(int jobs) {
    if (jobs == 0) {
        // The cores this process may run on, not the machine's.
        cpu_set_t usable;
        const long cores =
            sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
        // 16 cores give 8, 4 give 3, and 2 give 2 through the lower bound. A single core gives 1,
        // which is returned as 0, the serial import.
        jobs = cores > 1 ? static_cast<int>(std::clamp<long>(cores - 1, 2, kMostDefaultJobs)) : 1;
    }
    return jobs > 1 ? jobs : 0;
}

}  // namespace dbcli
