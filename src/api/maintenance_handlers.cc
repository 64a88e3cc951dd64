#include "api/maintenance_handlers.h"

#include <iostream>

#include "db/db_files.h"
#include "db/journal.h"
#include "db/store.h"

json_t print_database(json_t) {
    db_table_t table;
    {
        reader_lock lock(db_mutex);
        table = format_db();
    }
    mutex_lock lock(console_mutex);
    print_db_table(table);
    return {{"message", "ok"}};
}

json_t clear_database(json_t) {
    journaled_change change;
    {
        mutex_lock lock(db_mutex);
        clear_db();
        change.cleared();
    }
    change.commit();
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
