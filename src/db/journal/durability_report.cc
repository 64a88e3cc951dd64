/*
 * Keeps one process-wide report of journal and checkpoint writes: the note_ functions change its
 * fields under one mutex, and a reader gets a copy made under it. Sync times go to a separate
 * histogram, whose snapshot is added once the mutex is released, so it may count a sync that the
 * copied byte total does not include yet.
 */
#include "db/journal/durability_report.h"

#include "util/mutex.h"

namespace {

checked_mutex report_mutex;
durability_report_t report GUARDED_BY(report_mutex);
// Apart, and without the lock: observed on every sync.
latency_histogram journal_syncs;

}  // namespace

void note_journal_started(uint64_t file_bytes) {
    mutex_lock lock(report_mutex);
    report.journal_failing = false;
    report.journal_failure.clear();
    report.journal_bytes = file_bytes;
}

void note_journal_synced(uint64_t bytes_written, std::chrono::nanoseconds took) {
    journal_syncs.observe(took);
    mutex_lock lock(report_mutex);
    report.journal_bytes += bytes_written;
}

void note_journal_failed(const std::string& why) {
    mutex_lock lock(report_mutex);
    report.journal_failing = true;
    report.journal_failure = why;
}

void note_checkpoint(bool written, std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    mutex_lock lock(report_mutex);
    // A failed checkpoint raises only its own count; the sum, duration and time go on describing
    // checkpoints that were written.
    if (!written) {
        ++report.checkpoints_failed;
        return;
    }
    ++report.checkpoints;
    report.checkpoint_seconds_sum += seconds;
    report.last_checkpoint_seconds = seconds;
    report.last_checkpoint_unix_time = now;
}

durability_report_t durability_report() {
    durability_report_t copy;
    {
        mutex_lock lock(report_mutex);
        copy = report;
    }
    copy.journal_syncs = journal_syncs.snapshot();
    return copy;
}
