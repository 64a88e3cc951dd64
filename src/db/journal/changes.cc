#include "db/journal/changes.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "db/journal/change_record.h"

namespace {

// Held by a save while it is checked and appended, and by every other change
// for its whole length.
checked_mutex order_mutex ACQUIRED_AFTER(entries_mutex) ACQUIRED_BEFORE(changes_mutex);

void apply_records(const std::vector<change_record_t>& records) REQUIRES(db_mutex) {
    for (const change_record_t& record : records)
        apply_change_record(record.type, record.payload());
}

class flight;

// The changes appended and not yet applied (or failed), in the order they
// were appended: the front one applies next.
checked_mutex flight_mutex ACQUIRED_AFTER(order_mutex) ACQUIRED_BEFORE(db_mutex);
std::deque<flight*> flights GUARDED_BY(flight_mutex);
// Notified when the last change in flight lands.
checked_condition flights_landed;
// Invariant: the store will hold entries_after_flight entries once every
// change in flight is applied.
size_t entries_after_flight GUARDED_BY(flight_mutex) = 0;
// A change in flight failed: every later one fails too, since each was
// checked against a store that the failed change was to leave.
bool flight_failed GUARDED_BY(flight_mutex) = false;

bool in_flight() REQUIRES(flight_mutex) { return !flights.empty(); }

// The store's size once every change in flight is applied.
size_t entries_when_landed() REQUIRES(flight_mutex) {
    if (in_flight()) return entries_after_flight;
    reader_lock lock(db_mutex);
    return dbsize();
}

std::exception_ptr earlier_failure() REQUIRES_SHARED(journal_gate) {
    try {
        check_journal_accepts_changes();
        throw std::runtime_error("An earlier change failed, so this one was not made");
    } catch (...) {
        return std::current_exception();
    }
}

// A change that has been checked: its records are appended to the journal at
// construction, and land() waits for their sync and for the changes appended
// before to be applied. The change at the front applies itself and every
// change behind it whose sync is done, under one lock (a group, as the
// journal's writes are), and wakes them: a save costs the store's lock and a
// wake-up per group, not per save.
class flight {
public:
    // requires: the records were checked against entries_when_landed(), and
    // the store will hold entries_after entries once they are applied.
    flight(std::vector<change_record_t> records, size_t entries_after) REQUIRES(flight_mutex)
        REQUIRES_SHARED(journal_gate)
        : records_(std::move(records)) {
        entries_after_flight = entries_after;
        for (const change_record_t& record : records_) journal_ticket_ = append_to_journal(record);
        flights.push_back(this);
    }

    // requires: the caller holds entries_mutex exclusively when the change
    // removes or alters entries (removal_lock's first lock; the rest are a
    // change_lock's). Such a change is alone in flight (change_alone).
    void land() REQUIRES_SHARED(journal_gate) EXCLUDES(flight_mutex, changes_mutex, db_mutex) {
        std::exception_ptr sync_failure;
        try {
            wait_for_journal(journal_ticket_);
        } catch (...) {
            sync_failure = std::current_exception();
        }
        std::vector<flight*> group;
        {
            mutex_lock lock(flight_mutex);
            failure_ = sync_failure;
            synced_ = true;
            while (!landed_ && flights.front() != this) turn_.wait(flight_mutex);
            if (landed_) {
                if (failure_) std::rethrow_exception(failure_);
                return;
            }
            for (flight* next : flights) {
                if (!next->synced_) break;
                group.push_back(next);
            }
        }
        apply_group(group);
        {
            mutex_lock lock(flight_mutex);
            for (flight* landed : group) {
                if (landed->failure_) flight_failed = true;
                landed->landed_ = true;
                flights.pop_front();
                if (landed != this) landed->turn_.notify_one();
            }
            if (flights.empty()) {
                flight_failed = false;
                flights_landed.notify_all();
            } else {
                flights.front()->turn_.notify_one();
            }
        }
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    // Applies the group's changes in order, each that its sync and the
    // changes before it allow; sets each one's failure_. Only the thread at
    // the front of flights runs this, and the group's members wait.
    static void apply_group(const std::vector<flight*>& group) REQUIRES_SHARED(journal_gate)
        EXCLUDES(flight_mutex) NO_THREAD_SAFETY_ANALYSIS {
        bool failed;
        {
            mutex_lock lock(flight_mutex);
            failed = flight_failed;
        }
        change_lock lock;
        for (flight* change : group) {
            if (!change->failure_ && failed) change->failure_ = earlier_failure();
            if (!change->failure_) {
                try {
                    apply_records(change->records_);
                } catch (...) {
                    // The journal holds a change the store lacks.
                    refuse_changes_until_checkpoint();
                    change->failure_ = std::current_exception();
                }
            }
            failed = failed || change->failure_ != nullptr;
        }
    }

    std::vector<change_record_t> records_;
    uint64_t journal_ticket_ = 0;
    checked_condition turn_;
    // Set under flight_mutex; failure_ written by the thread of this change
    // before synced_, then only by the thread applying its group.
    bool synced_ = false;
    bool landed_ = false;
    std::exception_ptr failure_;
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
        while (in_flight()) flights_landed.wait(flight_mutex);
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
    // What an entry holds is checked before any lock: only the limit depends
    // on the store.
    std::string refusal;
    size_t admitted = 0;
    for (; admitted < vectors.size(); ++admitted) {
        try {
            check_insert_db(vectors[admitted], metas[admitted], 0);
        } catch (const std::runtime_error& e) {
            refusal = e.what();
            break;
        }
    }
    int64_t newest = -1;
    std::unique_ptr<flight> change;
    {
        // The store's size once the changes in flight land changes only when
        // a change is appended, which order_mutex holds off.
        mutex_lock order(order_mutex);
        size_t entries;
        {
            mutex_lock lock(flight_mutex);
            entries = entries_when_landed();
        }
        // Inserts are admitted while the store holds at most dblimit entries.
        const size_t room = entries <= dblimit ? dblimit + 1 - entries : 0;
        if (room < admitted) {
            admitted = room;
            try {
                check_insert_db(vectors[room], metas[room], entries + room);
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
        }
        newest = static_cast<int64_t>(entries + admitted) - 1;
        if (admitted > 0) {
            std::vector<change_record_t> records;
            records.push_back(inserted_record(vectors, metas, admitted));
            mutex_lock lock(flight_mutex);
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
