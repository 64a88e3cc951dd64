/*
 * Turns changes to the store into journal records and records back into changes. Each builder
 * computes its payload's length, gets a string from record_room() with the frame's bytes already
 * in place, and appends the fields behind them. apply_change_record() walks a payload with
 * payload_reader in that same field order and calls the store function for its type. Builder and
 * matching case are two halves of one format, so a field added, moved or resized in one must
 * change in the other.
 */
#include "db/journal/change_record.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "db/journal/little_endian.h"

namespace {

void put_text(std::string& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// A record's bytes with room for its frame and, reserved, its payload: the
// payload is counted first so that the string never grows.
change_record_t record_room(record_type type, size_t payload_bytes) {
    change_record_t record{type, std::string(journal_frame_bytes, '\0')};
    // Reserving changes the capacity, not the size, so the first append lands right behind the
    // frame, at offset 13.
    record.bytes.reserve(journal_frame_bytes + payload_bytes);
    return record;
}

// Reads a payload front to back; a payload that ends early or has bytes left
// over is malformed.
class payload_reader {
public:
    explicit payload_reader(std::string_view bytes) : bytes_(bytes) {}

    // The pointer returned points into the payload itself and is good only as long as those bytes
    // live.
    const char* take(size_t count) {
        // Comparing with left() instead of adding count to pos_ cannot overflow, and it keeps pos_
        // within the payload, which left() needs for its subtraction.
        if (count > left()) throw std::runtime_error("a journal record's payload ends early");
        const char* first = bytes_.data() + pos_;
        pos_ += count;
        return first;
    }
    size_t left() const { return bytes_.size() - pos_; }
    uint32_t u32() { return static_cast<uint32_t>(get_le(take(4), 4)); }
    uint64_t u64() { return get_le(take(8), 8); }
    std::string text() {
        const uint32_t length = u32();
        return std::string(take(length), length);
    }
    // A count of items of at least item_bytes each that the rest can hold.
    uint32_t count_of(size_t item_bytes) {
        const uint32_t count = u32();
        // Dividing avoids the overflow that count * item_bytes could meet. With 8-byte items and
        // 20 bytes left, 20 / 8 gives 2, so a count of 3 is refused.
        if (count > left() / item_bytes) {
            throw std::runtime_error("a journal record counts " + std::to_string(count) +
                                     " items, more than its " + std::to_string(left()) +
                                     " bytes can hold");
        }
        return count;
    }
    void finish() const {
        if (pos_ != bytes_.size()) throw std::runtime_error("a journal record has bytes left over");
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

}  // namespace

change_record_t inserted_record(const std::vector<embedding_t>& vectors,
                                const std::vector<std::string>& metas, size_t count) {
    // Two entries tagged "a" and "bcd" take 4 + 2 * (4 + 4 * dim) + 4 bytes, that is 16 + 8 * dim.
    size_t payload_bytes = 4 + count * (4 + dim * sizeof(float));
    for (size_t i = 0; i < count; ++i) payload_bytes += metas[i].size();
    change_record_t record = record_room(record_type::inserted, payload_bytes);
    put_u32(record.bytes, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        put_text(record.bytes, metas[i]);
        record.bytes.append(reinterpret_cast<const char*>(vectors[i].data()), dim * sizeof(float));
    }
    return record;
}

change_record_t reindexed_record() { return record_room(record_type::reindexed, 0); }

change_record_t cleared_record() { return record_room(record_type::cleared, 0); }

change_record_t meta_set_record(uint64_t index, const std::string& meta) {
    change_record_t record = record_room(record_type::meta_set, 8 + 4 + meta.size());
    put_u64(record.bytes, index);
    put_text(record.bytes, meta);
    return record;
}

change_record_t meta_renamed_record(const std::string& from, const std::string& to) {
    change_record_t record =
        record_room(record_type::meta_renamed, 4 + from.size() + 4 + to.size());
    put_text(record.bytes, from);
    put_text(record.bytes, to);
    return record;
}

change_record_t entries_deleted_record(const std::vector<int64_t>& indices) {
    change_record_t record = record_room(record_type::entries_deleted, 4 + 8 * indices.size());
    put_u32(record.bytes, static_cast<uint32_t>(indices.size()));
    // A negative index survives the trip: -1 is written as 2^64 - 1 and cast back to -1 on
    // reading. Order and duplicates are kept as given.
    for (int64_t index : indices) put_u64(record.bytes, static_cast<uint64_t>(index));
    return record;
}

change_record_t record_of(record_type type, std::string_view payload) {
    change_record_t record = record_room(type, payload.size());
    record.bytes.append(payload.data(), payload.size());
    return record;
}

void apply_change_record(record_type type, std::string_view payload) {
    payload_reader in(payload);
    switch (type) {
        case record_type::inserted: {
            // The least an entry can take, with an empty tag. Longer tags can still exhaust the
            // payload later, which take() catches.
            const size_t entry_bytes = 4 + dim * sizeof(float);
            const uint32_t count = in.count_of(entry_bytes);
            for (uint32_t i = 0; i < count; ++i) {
                std::string meta = in.text();
                embedding_t values(dim);
                // The floats follow a tag of any length, so they may be unaligned; memcpy copes
                // with that where a cast pointer would not.
                std::memcpy(values.data(), in.take(dim * sizeof(float)), dim * sizeof(float));
                insert_db(std::move(values), std::move(meta));
            }
            break;
        }
        case record_type::reindexed: init_faiss_db(); break;
        case record_type::cleared: clear_db(); break;
        case record_type::meta_set: {
            // Read in its own statement: both reads advance the reader, and C++ does not fix the
            // order in which arguments are evaluated. The rename below does the same.
            const uint64_t index = in.u64();
            set_meta_db(static_cast<unsigned long>(index), in.text());
            break;
        }
        case record_type::meta_renamed: {
            const std::string from = in.text();
            rename_meta_db(from, in.text());
            break;
        }
        case record_type::entries_deleted: {
            std::vector<int64_t> indices(in.count_of(8));
            for (int64_t& index : indices) index = static_cast<int64_t>(in.u64());
            delete_entries_db(std::move(indices));
            break;
        }
        // record_type::header ends here too, as it describes no change to the store.
        default:
            throw std::runtime_error("a journal record has the unknown type " +
                                     std::to_string(static_cast<int>(type)));
    }
    // Reindexed and cleared read nothing, so a single payload byte makes this throw for them.
    in.finish();
}
