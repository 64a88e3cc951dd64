#include "db/search/shared_scan.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

// A search from its arrival to its answer. Its thread waits on wake unless
// it holds a worker's place.
struct shared_scan_t::search_t {
    const scan_codes_t* codes;
    scan_target_t target;
    code_query_t query;
    code_progress_t progress;
    size_t untaken = 0;   // chunks no worker has taken for it yet
    size_t unmerged = 0;  // chunks whose findings are not yet in progress
    bool working = false;
    bool to_work = false;  // given a worker's place, not yet taken up
    bool done = false;
    bool failed = false;
    checked_condition wake;

    search_t(const scan_codes_t& codes_, const scan_target_t& target_, const float* query_)
        : codes(&codes_), target(target_), query(codes_, query_) {}
};

// A worker's chunk: its number, the searches it serves and what it found
// for each, all reserved up front so that taking a chunk cannot throw.
struct shared_scan_t::chunk_t {
    size_t number = 0;
    const scan_codes_t* codes = nullptr;
    std::vector<search_t*> searches;
    std::vector<const code_query_t*> queries;
    std::vector<code_progress_t> found;
    std::vector<code_progress_t*> progress;

    chunk_t() : found(most_shared_queries) {
        searches.reserve(most_shared_queries);
        queries.reserve(most_shared_queries);
        progress.reserve(most_shared_queries);
    }
};

namespace {

bool same_pass(const scan_codes_t* codes, const scan_target_t& target,
               const scan_codes_t* other_codes, const scan_target_t& other) {
    return codes == other_codes && target.vectors == other.vectors &&
           target.labels == other.labels && target.count == other.count;
}

}  // namespace

shared_scan_t::shared_scan_t(size_t most_workers, size_t chunk_blocks, chunk_observer_t observer)
    : most_workers_(std::max<size_t>(1, most_workers)),
      chunk_blocks_(std::max<size_t>(1, chunk_blocks)),
      observer_(std::move(observer)) {
    mutex_lock<checked_mutex> lock(mutex_);
    in_pass_.reserve(most_shared_queries);
}

shared_scan_t::~shared_scan_t() {
    std::vector<std::thread> helpers;
    {
        mutex_lock<checked_mutex> lock(mutex_);
        stopping_ = true;
        helpers.swap(helpers_);
        helpers_called_.notify_all();
    }
    for (std::thread& helper : helpers) helper.join();
}

size_t shared_scan_t::searches_in_pass() {
    mutex_lock<checked_mutex> lock(mutex_);
    return in_pass_.size();
}

nearest_t shared_scan_t::nearest(const scan_codes_t& codes, const scan_target_t& target,
                                 const float* query) {
    search_t self(codes, target, query);
    if (!self.query.coded()) return nearest_in(target, query);
    if (codes.blocks() == 0) return codes.answer(target, query, self.progress);
    chunk_t chunk;
    {
        mutex_lock<checked_mutex> lock(mutex_);
        waiting_.push_back(&self);
        admit_waiting();
        staff();
        while (true) {
            if (self.to_work) {
                // A worker takes chunks while its own search has any left,
                // so that no search's thread serves others for longer than
                // its own pass lasts; then it hands its place on.
                self.to_work = false;
                self.working = true;
                while (self.untaken > 0 && take(chunk)) scan_and_merge(chunk);
                self.working = false;
                --workers_;
                staff();
                continue;
            }
            if (self.done) break;
            self.wake.wait(mutex_);
        }
    }
    if (self.failed) throw std::bad_alloc();
    return codes.answer(target, query, self.progress);
}

// Waiting searches join the pass while it has room; when it holds none, the
// first waiting search's codes begin a new one.
void shared_scan_t::admit_waiting() {
    while (!waiting_.empty() && in_pass_.size() < most_shared_queries) {
        search_t* search = waiting_.front();
        if (in_pass_.empty()) {
            codes_ = search->codes;
            target_ = search->target;
            chunks_ = (codes_->blocks() + chunk_blocks_ - 1) / chunk_blocks_;
            next_chunk_ = 0;
            worker_places_ = std::min(most_workers_, codes_->scan_threads());
        } else if (!same_pass(codes_, target_, search->codes, search->target)) {
            return;
        }
        search->untaken = chunks_;
        search->unmerged = chunks_;
        in_pass_.push_back(search);
        waiting_.pop_front();
    }
}

// Fills the free worker places while chunks are left to take: first with
// the waiting threads of searches in the pass, then with helpers.
void shared_scan_t::staff() {
    while (workers_ < worker_places_) {
        bool work_left = false;
        search_t* idle = nullptr;
        for (search_t* search : in_pass_) {
            if (search->untaken == 0) continue;
            work_left = true;
            if (!search->working && !search->to_work) {
                idle = search;
                break;
            }
        }
        if (!work_left) return;
        if (idle != nullptr) {
            idle->to_work = true;
            ++workers_;
            idle->wake.notify_one();
            continue;
        }
        if (idle_helpers_ > helper_calls_) {
            ++helper_calls_;
            ++workers_;
            helpers_called_.notify_one();
            continue;
        }
        if (helpers_.size() + 1 >= most_workers_) return;
        try {
            helpers_.emplace_back(&shared_scan_t::helper_loop, this);
        } catch (const std::system_error&) {
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
        ++helper_calls_;
        ++workers_;
    }
}

// The next chunk, for every search in the pass that has not had it yet; false
// when no search has a chunk left to take.
bool shared_scan_t::take(chunk_t& chunk) {
    chunk.searches.clear();
    chunk.queries.clear();
    chunk.progress.clear();
    for (search_t* search : in_pass_) {
        if (search->untaken == 0) continue;
        --search->untaken;
        code_progress_t& found = chunk.found[chunk.searches.size()];
        found.least_upper = search->progress.least_upper;
        found.candidates.clear();
        chunk.searches.push_back(search);
        chunk.queries.push_back(&search->query);
        chunk.progress.push_back(&found);
    }
    if (chunk.searches.empty()) return false;
    chunk.number = next_chunk_;
    chunk.codes = codes_;
    next_chunk_ = (next_chunk_ + 1) % chunks_;
    return true;
}

void shared_scan_t::scan_and_merge(chunk_t& chunk) {
    mutex_.unlock();
    const size_t first = chunk.number * chunk_blocks_;
    const size_t last = std::min(chunk.codes->blocks(), first + chunk_blocks_);
    bool scanned = true;
    try {
        chunk.codes->scan(first, last, chunk.queries.data(), chunk.progress.data(),
                          chunk.searches.size());
    } catch (const std::bad_alloc&) {
        scanned = false;
    }
    mutex_.lock();
    for (size_t k = 0; k < chunk.searches.size(); ++k) {
        search_t* search = chunk.searches[k];
        if (!scanned) search->failed = true;
        if (!search->failed) {
            try {
                merge_progress(search->progress, chunk.found[k]);
            } catch (const std::bad_alloc&) {
                search->failed = true;
            }
        }
        if (--search->unmerged > 0) continue;
        in_pass_.erase(std::find(in_pass_.begin(), in_pass_.end(), search));
        search->done = true;
        search->wake.notify_one();
    }
    admit_waiting();
    staff();
    if (observer_) {
        mutex_.unlock();
        observer_(chunk.number, chunk.searches.size());
        mutex_.lock();
    }
}

void shared_scan_t::helper_loop() {
    std::unique_ptr<chunk_t> chunk;
    try {
        chunk = std::make_unique<chunk_t>();
    } catch (const std::bad_alloc&) {
    }
    mutex_lock<checked_mutex> lock(mutex_);
    if (!chunk) {
        // It gives back the call it was started for, and never works.
        --helper_calls_;
        --workers_;
        staff();
        return;
    }
    while (true) {
        ++idle_helpers_;
        while (helper_calls_ == 0 && !stopping_) helpers_called_.wait(mutex_);
        --idle_helpers_;
        if (stopping_) return;
        --helper_calls_;
        while (take(*chunk)) scan_and_merge(*chunk);
        --workers_;
        staff();
    }
}
