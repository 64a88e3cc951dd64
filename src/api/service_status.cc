/*
 * Builds the health reply and the metrics text from the service state, the durability report, the
 * store's counts and the request counters. unavailable_reason decides health for both, so the
 * status code and the vistrel_healthy gauge follow one rule. Request counting relies on an order
 * of calls: track() fills the endpoint map first, after which observe() only looks paths up and
 * adds to atomics, without a lock. The text is appended to one string, with describe() heading a
 * metric and sample() writing its lines.
 */
#include "api/service_status.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "api/handler_types.h"
#include "db/journal/durability_report.h"
#include "db/store/store.h"

namespace {

// Atomic, so that the thread that changes the state and those that answer requests need no lock.
std::atomic<service_state> state{service_state::starting};

// Indexed by the value of request_outcome, so the order here must stay that of the enum.
const char* const outcome_names[] = {"ok", "error", "invalid_endpoint"};

// Numbers as the exposition format writes them: integers without a point,
// other values to 15 significant digits.
std::string number(double value) {
    // The longest finite result, such as -1.23456789012345e-308, takes 22 characters and the
    // terminating null. Fifteen digits print 0.1 as 0.1, and a Unix time such as 1700000000 in
    // full, without an exponent.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Keeps counts exact above 2^53, where a double starts to skip integers. Callers brace a size_t as
// uint64_t{...}: where the two are different types, a bare size_t would be ambiguous between the
// overloads.
std::string number(uint64_t value) { return std::to_string(value); }

// A label value: backslash, quotation mark and line feed escaped.
std::string label_value(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // The backslash goes in front and the character itself follows below, so a"b becomes a\"b.
        // A line feed is replaced whole, since a raw one would end the sample's line.
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Call once per metric name, before its samples. help is written as it is, so it must hold no line
// feed or backslash.
void describe(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels go in unescaped: callers pass text from outside through label_value() first.
void sample(std::string& out, const std::string& name, const std::string& labels,
            const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

void gauge(std::string& out, const char* name, const char* help, const std::string& value) {
    describe(out, name, "gauge", help);
    sample(out, name, "", value);
}

void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    describe(out, name, "counter", help);
    sample(out, name, "", number(value));
}

// The samples of one histogram's series; labels without braces, may be empty.
void histogram_samples(std::string& out, const std::string& name, const std::string& labels,
                       const latency_snapshot_t& taken) {
    const std::string separator = labels.empty() ? "" : ",";
    for (size_t i = 0; i < latency_bucket_bounds.size(); ++i) {
        // Buckets are cumulative, as the format demands: a request of 3 ms is in the bucket of
        // every bound from 0.003 up. With labels the line reads {endpoint="/x",le="..."}; without
        // them the separator is empty too, so no stray comma appears.
        sample(out, name + "_bucket",
               labels + separator + "le=\"" + number(latency_bucket_bounds[i]) + "\"",
               number(taken.cumulative_counts[i]));
    }
    // The +Inf bucket holds every observation, so it must equal _count; both come from the same
    // snapshot.
    sample(out, name + "_bucket", labels + separator + "le=\"+Inf\"", number(taken.count));
    sample(out, name + "_sum", labels, number(taken.sum_seconds));
    sample(out, name + "_count", labels, number(taken.count));
}

// Resident memory from /proc/self/statm, which a sandbox that hides other
// processes still shows; 0 when it cannot be read.
uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    // The first two fields of statm are the total and the resident size in pages. The total is
    // read only to get past it. With pages of 4096 bytes, 2560 resident pages give 10,485,760
    // bytes.
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct store_counts_t {
    size_t entries = 0;
    size_t searchable = 0;
};

// Both numbers are read under one shared lock, so they describe the same state of the store. The
// lock is gone when the caller formats them.
store_counts_t store_counts() {
    reader_lock lock(db_mutex);
    return {dbsize(), searchable_db()};
}

// Returns nullptr when healthy. The state outranks the journal: a stopping service whose journal
// also fails answers "stopping".
const char* unavailable_reason(service_state now, const durability_report_t& durability) {
    if (now == service_state::starting) return "starting";
    if (now == service_state::stopping) return "stopping";
    if (durability.journal_failing) return "the journal cannot be written";
    return nullptr;
}

}  // namespace

void set_service_state(service_state now) { state.store(now); }

service_state current_service_state() { return state.load(); }

status_reply_t health_reply(bool with_details) {
    // Taken once, so that the status, the reason and the journal details of one reply agree.
    const durability_report_t durability = durability_report();
    const char* reason = unavailable_reason(current_service_state(), durability);
    json_t body;
    body["status"] = reason == nullptr ? "ok" : "unavailable";
    if (reason != nullptr) body["reason"] = reason;
    // The store's lock is taken only for the details, so a plain health check does not wait for a
    // writer that holds db_mutex.
    if (with_details) {
        const store_counts_t counts = store_counts();
        body["entries"] = counts.entries;
        body["searchable"] = counts.searchable;
        // The sum is made as size_t rather than in dblimit's own type; vistrel_entries_limit
        // reports the same number.
        body["limit"] = size_t{dblimit} + 1;
        body["journal_bytes"] = durability.journal_bytes;
        // Null tells "none yet" apart from a checkpoint that took 0 seconds.
        if (durability.checkpoints == 0) {
            body["last_checkpoint"] = nullptr;
        } else {
            body["last_checkpoint"] = {{"seconds", durability.last_checkpoint_seconds},
                                       {"unix_time", durability.last_checkpoint_unix_time}};
        }
        if (durability.journal_failing) body["journal_failure"] = durability.journal_failure;
    }
    status_reply_t reply;
    // A new status_reply_t already says 200 OK, so only the unavailable case sets these.
    if (reason != nullptr) {
        reply.status = 503;
        reply.reason = "Service Unavailable";
    }
    reply.content_type = "application/json";
    reply.body = body.dump() + "\n";
    return reply;
}

void request_metrics::track(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // A path given twice, or in a second call, keeps its counters. Inserting changes the map
        // that observe() reads without a lock, hence the requirement that no request is being
        // counted.
        if (endpoints_.count(path) == 0) endpoints_[path] = std::make_unique<endpoint_counts>();
    }
}

void request_metrics::observe(const std::string& path, request_outcome outcome,
                              std::chrono::nanoseconds took) {
    // find() and not operator[], which would insert an unknown path: that would alter the map
    // under other threads and add a series for each new path.
    const auto found = endpoints_.find(path);
    endpoint_counts& counts = found != endpoints_.end() ? *found->second : other_;
    // Relaxed order is enough because no other data is published through these counters. A scrape
    // in between may see a request in the outcomes but not yet in the latency.
    counts.outcomes[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
    counts.latency.observe(took);
}

std::string request_metrics::exposition() const {
    // Pointers, because the atomics in endpoint_counts cannot be copied. The numbers are therefore
    // read as each line is written and may come from slightly different moments.
    std::vector<std::pair<std::string, const endpoint_counts*>> all;
    for (const auto& [path, counts] : endpoints_) all.emplace_back(path, counts.get());
    all.emplace_back("other", &other_);
    std::string out;
    describe(out, "vistrel_requests_total", "counter",
             "Requests answered, by endpoint and outcome (ok; error: the reply reports a "
             "failure; invalid_endpoint)");
    for (const auto& [path, counts] : all) {
        // A tracked path is never an invalid endpoint; another path never
        // reaches a handler.
        const bool tracked = counts != &other_;
        // Each path gets two series, shown even at zero. "other" has the error one as well,
        // because a body can fail to parse before its path is looked up.
        for (const request_outcome outcome :
             {tracked ? request_outcome::ok : request_outcome::invalid_endpoint,
              request_outcome::error}) {
            const int at = static_cast<int>(outcome);
            sample(out, "vistrel_requests_total",
                   "endpoint=\"" + label_value(path) + "\",outcome=\"" + outcome_names[at] + "\"",
                   number(counts->outcomes[at].load(std::memory_order_relaxed)));
        }
    }
    describe(out, "vistrel_request_duration_seconds", "histogram",
             "Time from a request's whole arrival to its reply, by endpoint");
    // A second pass over the paths, since the format wants all lines of one metric together under
    // its heading.
    for (const auto& [path, counts] : all) {
        histogram_samples(out, "vistrel_request_duration_seconds",
                          "endpoint=\"" + label_value(path) + "\"", counts->latency.snapshot());
    }
    return out;
}

std::string metrics_exposition(const request_metrics& requests, const front_door_counts_t& door) {
    std::string out = requests.exposition();

    describe(out, "vistrel_refused_requests_total", "counter",
             "Requests the front door refused before any endpoint saw them, by HTTP status");
    // The status is a number, so it needs no escaping. Without refusals only the HELP and TYPE
    // lines appear.
    for (const auto& [status, count] : door.refusals) {
        sample(out, "vistrel_refused_requests_total", "status=\"" + std::to_string(status) + "\"",
               number(count));
    }
    gauge(out, "vistrel_connections_open", "Connections being served",
          number(uint64_t{door.connections_open}));
    gauge(out, "vistrel_large_request_bytes_held",
          "Bytes of large requests' bodies and handling held in memory now",
          number(uint64_t{door.large_request_bytes_held}));
    gauge(out, "vistrel_large_request_bytes_limit",
          "Bytes that large requests may hold in memory at once",
          number(uint64_t{door.large_request_bytes_limit}));

    const store_counts_t counts = store_counts();
    gauge(out, "vistrel_entries", "Entries in the store, the placeholder included",
          number(uint64_t{counts.entries}));
    gauge(out, "vistrel_searchable_entries", "Entries the index holds (the rest wait for /reindex)",
          number(uint64_t{counts.searchable}));
    gauge(out, "vistrel_entries_limit", "Most entries the store holds",
          number(uint64_t{dblimit} + 1));

    // One report feeds the journal and checkpoint metrics and the health gauge below, so they
    // agree within a scrape.
    const durability_report_t durability = durability_report();
    gauge(out, "vistrel_journal_failing",
          "1 while the journal cannot be written and changes are refused, else 0",
          durability.journal_failing ? "1" : "0");
    gauge(out, "vistrel_journal_bytes", "Size of the journal in use",
          number(durability.journal_bytes));
    describe(out, "vistrel_journal_sync_duration_seconds", "histogram",
             "Time each write of the journal took, its sync included");
    histogram_samples(out, "vistrel_journal_sync_duration_seconds", "", durability.journal_syncs);
    counter(out, "vistrel_checkpoints_total", "Checkpoints written (the pair and a new journal)",
            durability.checkpoints);
    counter(out, "vistrel_checkpoint_failures_total", "Checkpoints that failed",
            durability.checkpoints_failed);
    // Written by hand because counter() takes whole numbers and this total has fractions.
    describe(out, "vistrel_checkpoint_seconds_total", "counter", "Time spent writing checkpoints");
    sample(out, "vistrel_checkpoint_seconds_total", "", number(durability.checkpoint_seconds_sum));
    gauge(out, "vistrel_last_checkpoint_duration_seconds", "Time the last checkpoint took",
          number(durability.last_checkpoint_seconds));
    // A gauge needs a number, so the help text explains the 0 where health_reply() can answer
    // null.
    gauge(out, "vistrel_last_checkpoint_timestamp_seconds",
          "When the last checkpoint was written, in seconds since the Unix epoch; 0 before the "
          "first",
          number(durability.last_checkpoint_unix_time));

    gauge(out, "vistrel_healthy",
          "1 while serving with a journal that is written to (the health's 200), else 0",
          unavailable_reason(current_service_state(), durability) == nullptr ? "1" : "0");
    gauge(out, "vistrel_process_resident_memory_bytes", "Resident memory of the service",
          number(resident_bytes()));
    return out;
}
