#include "db/journal/changes.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "db/journal/change_record.h"

namespace {

// Held by a save while it is checked and appended, and by every other change
// for its whole length.
checked_mutex order_mutex ACQUIRED_AFTER(entries_mutex) ACQUIRED_BEFORE(changes_mutex);

// The changes appended and not yet applied (or failed), in ticket order.
checked_mutex flight_mutex ACQUIRED_AFTER(order_mutex) ACQUIRED_BEFORE(db_mutex);
checked_condition flight_changed;
uint64_t tickets_issued GUARDED_BY(flight_mutex) = 0;
uint64_t tickets_done GUARDED_BY(flight_mutex) = 0;
// Invariant: tickets_issued - tickets_done changes are in flight, and the
// store will hold entries_after_flight entries once they are all applied.
size_t entries_after_flight GUARDED_BY(flight_mutex) = 0;
// A change in flight failed: every later one fails too, since each was
// checked against a store that the failed change was to leave.
bool flight_failed GUARDED_BY(flight_mutex) = false;

bool in_flight() REQUIRES(flight_mutex) { return tickets_issued != tickets_done; }

// The store's size once every change in flight is applied.
size_t entries_when_landed() REQUIRES(flight_mutex) {
    if (in_flight()) return entries_after_flight;
    reader_lock lock(db_mutex);
    return dbsize();
}

void apply_records(const std::vector<change_record_t>& records) REQUIRES(db_mutex) {
    for (const change_record_t& record : records)
        apply_change_record(record.type, record.payload());
}

// A change that has been checked: its records are appended to the journal at
// construction, and land() waits for their sync, waits for the changes
// appended before to be applied, and applies them.
class flight {
public:
    // requires: the records were checked against entries_when_landed(), and
    // the store will hold entries_after entries once they are applied.
    flight(std::vector<change_record_t> records, size_t entries_after) REQUIRES(flight_mutex)
        REQUIRES_SHARED(journal_gate)
        : records_(std::move(records)) {
        ticket_ = ++tickets_issued;
        entries_after_flight = entries_after;
        for (const change_record_t& record : records_) journal_ticket_ = append_to_journal(record);
    }

    // requires: the caller holds entries_mutex exclusively when the change
    // removes or alters entries (removal_lock's first lock; the rest are a
    // change_lock's).
    void land() REQUIRES_SHARED(journal_gate) EXCLUDES(flight_mutex, changes_mutex, db_mutex) {
        std::exception_ptr failure;
        try {
            wait_for_journal(journal_ticket_);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            mutex_lock lock(flight_mutex);
            while (tickets_done + 1 != ticket_) flight_changed.wait(flight_mutex);
            if (!failure && flight_failed) failure = earlier_failure();
        }
        if (!failure) {
            try {
                change_lock lock;
                apply_records(records_);
            } catch (...) {
                // The journal holds a change the store lacks.
                refuse_changes_until_checkpoint();
                failure = std::current_exception();
            }
        }
        {
            mutex_lock lock(flight_mutex);
            tickets_done = ticket_;
            if (failure) flight_failed = true;
            if (!in_flight()) flight_failed = false;
            flight_changed.notify_all();
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    static std::exception_ptr earlier_failure() REQUIRES_SHARED(journal_gate) {
        try {
            check_journal_accepts_changes();
            throw std::runtime_error("An earlier change failed, so this one was not made");
        } catch (...) {
            return std::current_exception();
        }
    }

    std::vector<change_record_t> records_;
    uint64_t ticket_ = 0;
    uint64_t journal_ticket_ = 0;
};

// A change other than a save: it holds order_mutex throughout, and waits for
// every change in flight before describe checks it against the store (with
// db_mutex held shared) and returns its records, setting the store's size
// once they are applied. No records: nothing to change.
template <typename Describe>
void change_alone(Describe describe) REQUIRES_SHARED(journal_gate)
    EXCLUDES(order_mutex, flight_mutex, changes_mutex, db_mutex) {
    mutex_lock order(order_mutex);
    std::unique_ptr<flight> change;
    {
        mutex_lock lock(flight_mutex);
        while (in_flight()) flight_changed.wait(flight_mutex);
        size_t entries_after = 0;
        std::vector<change_record_t> records;
        {
            reader_lock store(db_mutex);
            records = describe(entries_after);
        }
        if (records.empty()) return;
        change = std::make_unique<flight>(std::move(records), entries_after);
    }
    change->land();
}

// The records of deleting indices from the store, and what the reply tells.
std::vector<change_record_t> deletion(std::vector<int64_t> indices, deleted_t& outcome,
                                      size_t& entries_after) REQUIRES_SHARED(db_mutex) {
    check_delete_entries_db(indices);
    outcome.first_moved = dbsize();
    entries_after = dbsize();
    std::vector<int64_t> distinct = indices;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.empty()) return {};
    outcome.deleted = distinct.size();
    outcome.first_moved = static_cast<size_t>(distinct.front());
    entries_after -= distinct.size();
    std::vector<change_record_t> records;
    records.push_back(entries_deleted_record(indices));
    return records;
}

}  // namespace

int64_t insert_entries(std::vector<embedding_t> vectors, std::vector<std::string> metas) {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    std::string refusal;
    int64_t newest = -1;
    std::unique_ptr<flight> change;
    {
        mutex_lock order(order_mutex);
        mutex_lock lock(flight_mutex);
        const size_t entries = entries_when_landed();
        size_t admitted = 0;
        for (; admitted < vectors.size(); ++admitted) {
            try {
                check_insert_db(vectors[admitted], metas[admitted], entries + admitted);
            } catch (const std::runtime_error& e) {
                refusal = e.what();
                break;
            }
        }
        newest = static_cast<int64_t>(entries + admitted) - 1;
        if (admitted > 0) {
            std::vector<change_record_t> records;
            records.push_back(inserted_record(vectors, metas, admitted));
            change = std::make_unique<flight>(std::move(records), entries + admitted);
        }
    }
    if (change) change->land();
    if (!refusal.empty()) throw std::runtime_error(refusal);
    return newest;
}

void rebuild_index() {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    change_alone([](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        std::vector<change_record_t> records;
        entries_after = dbsize();
        // The placeholder init_faiss_db would insert, journaled as it is.
        if (dbsize() == 0) {
            records.push_back(inserted_record({get_rand_embedding()}, {""}, 1));
            entries_after = 1;
        }
        records.push_back(reindexed_record());
        return records;
    });
}

void clear_entries() {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    mutex_lock<checked_shared_mutex> prints(entries_mutex);
    change_alone([](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        entries_after = 0;
        std::vector<change_record_t> records;
        records.push_back(cleared_record());
        return records;
    });
}

void set_entry_meta(uint64_t index, const std::string& meta) {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    change_alone([&](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        check_set_meta_db(static_cast<unsigned long>(index), meta);
        entries_after = dbsize();
        std::vector<change_record_t> records;
        records.push_back(meta_set_record(index, meta));
        return records;
    });
}

size_t rename_entries(const std::string& from, const std::string& to) {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    size_t renamed = 0;
    change_alone([&](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        check_rename_meta_db(from, to);
        renamed = entries_tagged_db(from);
        entries_after = dbsize();
        std::vector<change_record_t> records;
        records.push_back(meta_renamed_record(from, to));
        return records;
    });
    return renamed;
}

deleted_t delete_entries(std::vector<int64_t> indices) {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    mutex_lock<checked_shared_mutex> prints(entries_mutex);
    deleted_t outcome;
    change_alone([&](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        return deletion(std::move(indices), outcome, entries_after);
    });
    return outcome;
}

deleted_t delete_entries_tagged(const std::string& meta) {
    reader_lock gate(journal_gate);
    check_journal_accepts_changes();
    mutex_lock<checked_shared_mutex> prints(entries_mutex);
    deleted_t outcome;
    change_alone([&](size_t& entries_after) REQUIRES_SHARED(db_mutex) {
        return deletion(indices_tagged_db(meta), outcome, entries_after);
    });
    return outcome;
}
