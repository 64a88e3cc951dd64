// What the journal and the checkpoints report of their writes, for the
// service's health and metrics: the journal calls the note_ functions, the
// health and metrics read durability_report().
#ifndef VISTREL_DB_DURABILITY_REPORT_H_
#define VISTREL_DB_DURABILITY_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "util/latency_histogram.h"

struct durability_report_t {
    // A write or a sync of the journal failed, and no checkpoint (which
    // starts a new journal) has succeeded since: changes are refused.
    bool journal_failing = false;
    // Why, when journal_failing.
    std::string journal_failure;
    // The size of the journal file in use; 0 without a data home.
    uint64_t journal_bytes = 0;
    // Each write of pending records followed by its sync.
    latency_snapshot_t journal_syncs;
    uint64_t checkpoints = 0;
    uint64_t checkpoints_failed = 0;
    double checkpoint_seconds_sum = 0;
    double last_checkpoint_seconds = 0;
    // Seconds since the Unix epoch of the last checkpoint written; 0 before
    // the first.
    double last_checkpoint_unix_time = 0;
};

// Every function may be called from any thread; none blocks for longer than
// another's copy of the report.

void note_journal_started(uint64_t file_bytes);
/*!
    ensures
        - the journal in use is file_bytes long and is written to (a journal
          opened, or started anew by a checkpoint)
!*/

void note_journal_synced(uint64_t bytes_written, std::chrono::nanoseconds took);
/*!
    ensures
        - the journal grew by bytes_written, which took took to write and
          sync; it is written to
!*/

void note_journal_failed(const std::string& why);
/*!
    ensures
        - the journal is failing for the reason why, until the next
          note_journal_started()
!*/

void note_checkpoint(bool written, std::chrono::nanoseconds took);
/*!
    ensures
        - one more checkpoint, written or failed, that took took
!*/

durability_report_t durability_report();
/*!
    ensures
        - returns what was noted so far
!*/

#endif  // VISTREL_DB_DURABILITY_REPORT_H_
