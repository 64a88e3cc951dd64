#include "api/maintenance_handlers.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "db/files/db_files.h"
#include "db/journal/changes.h"
#include "db/journal/journal.h"
#include "db/store/store.h"
#include "shell/console.h"

namespace {

// Rows are copied a few at a time, each copy under db_mutex, and their text
// goes to the console once it holds print_piece_bytes: a print holds at most
// about 115 KB (under the 128 KiB the front door leaves uncounted for a
// request), and a table of the default store's size goes in one piece.
constexpr size_t print_copy_rows = 8;
constexpr size_t print_piece_bytes = size_t{96} * 1024;

}  // namespace

json_t print_database(json_t) {
    reader_lock entries(entries_mutex);
    size_t rows;
    {
        reader_lock lock(db_mutex);
        rows = dbsize();
    }
    console_run run;
    {
        // Lines written before this have the console's earlier settings and
        // go before the table; later ones wait for its end.
        mutex_lock lock(console_mutex);
        run.open();
        leave_console_as_printed(rows > 0);
    }
    std::string text = db_table_header;
    embedding_t copied;
    for (size_t first = 0; first < rows; first += print_copy_rows) {
        const size_t count = std::min(print_copy_rows, rows - first);
        {
            reader_lock lock(db_mutex);
            // Only a change that skipped entries_mutex could have removed
            // rows; the copy stays within the store all the same.
            const size_t present = std::min(count, dbsize() - std::min(first, dbsize()));
            const auto from = db.begin() + static_cast<std::ptrdiff_t>(first * dim);
            copied.assign(from, from + static_cast<std::ptrdiff_t>(present * dim));
            copied.resize(count * dim);
        }
        format_db_rows(copied.data(), count, first == 0, text);
        if (text.size() < print_piece_bytes) continue;
        if (!run.write(std::move(text))) {
            // The rows not formatted and the empty line after them.
            run.drop(rows - first - count + 1);
            return {{"message", "ok"}};
        }
        text.clear();
    }
    text += '\n';
    run.write(std::move(text));
    return {{"message", "ok"}};
}

json_t clear_database(json_t) {
    clear_entries();
    return {{"message", "ok"}};
}

json_t dump_database(json_t input) {
    std::string filename = "database";
    try {
        filename = input["filename"].get<std::string>();
    } catch (const std::exception&) {
        // Any unusable name falls back to the default one.
    }
    const unsigned long filesize = dump_pair(filename);
    json_t result;
    result["message"] = "ok";
    result["filesize"] = filesize;
    return result;
}

json_t load_database(json_t input) {
    std::string filename;
    try {
        filename = input["filename"].get<std::string>();
    } catch (const std::exception& e) {
        return {{"message", e.what()}};
    }
    load_pair(filename);
    {
        mutex_lock lock(console_mutex);
        std::cout << "load_database()" << std::endl;
    }
    return {{"message", "ok"}};
}
