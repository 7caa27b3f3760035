// What the writing commands (import, sync) share about running: stopping
// on a signal and the number of reading threads.
#ifndef DBUTIL_CLI_RUN_CONTROL_H
#define DBUTIL_CLI_RUN_CONTROL_H

#include "dbutil.h"

#include <csignal>

namespace dbcli {

// The signal that asked the run to stop; 0 while none has.
int stop_signal_received();
bool stop_requested();

// Installs the stop handlers for SIGINT and SIGTERM for the scope. The
// first signal is only noted: the run stops at its next file. A second one
// ends the process at once, by the signal's default action; SQLite's
// journal undoes the transaction in progress when the database is next
// opened.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// --jobs: 1 is the serial import; N above 1 gives the library N reading
// threads besides this one. Without --jobs: one fewer than the usable
// cores, at least 2 and at most kMostDefaultJobs (one thread writes, so
// more readers only help while files come from the disk), and the serial
// import on a single core.
constexpr int kMostJobs = DBUTIL_MAX_WORKERS;
constexpr int kMostDefaultJobs = 8;

// The library's workers for --jobs (0: the default for this machine).
int import_workers(int jobs);

}  // namespace dbcli

#endif
