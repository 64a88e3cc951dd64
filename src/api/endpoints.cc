/*
 * Fills the path-to-handler table with each endpoint's function and help text, and the smaller
 * table of handlers that read a raw body themselves. The order of the assignments has no effect on
 * the listing: api_map is a std::map and iterates in byte order of its paths, so help_order builds
 * the listing order with the help of added_paths. A new endpoint needs a row here and, to be
 * listed after the first nine, its path in added_paths. help_order expects a filled table, as it
 * lists only paths it finds there.
 */
#include "api/endpoints.h"

#include <algorithm>
#include <iterator>

#include "api/embedding_handlers.h"
#include "api/maintenance_handlers.h"
#include "api/people_handlers.h"
#include "api/search_handlers.h"
#include "api/web_server.h"

namespace {

// Rows added beside the first nine, in the order the help lists them: after
// the nine, whatever their paths.
const char* const added_paths[] = {"/count_embeddings", "/list_metas",        "/set_meta",
                                   "/rename_meta",      "/delete_embeddings", "/search_embeddings"};

// Compares text, not pointers: std::find applies std::string's operator== to each const char*, so
// the match is exact and case-sensitive.
bool is_added_path(const std::string& path) {
    return std::find(std::begin(added_paths), std::end(added_paths), path) != std::end(added_paths);
}

// Adds five of the six added paths; register_endpoints writes the sixth, /search_embeddings,
// itself. Each key must be spelled as in added_paths, or help_order would sort the row in among
// the first nine and skip the unmatched entry.
void register_people_endpoints(api_map_t& api_map) {
    api_map["/count_embeddings"] = {
        count_embeddings,
        "Counts the embeddings in the DB\n\tReqParams:- None\n\tRetParams:-\n\t\tentries: "
        "number of embeddings\n\t\tsearchable: number of embeddings the index holds (the "
        "rest wait for /reindex)\n\t\tlimit: most embeddings the DB holds"};
    // The 1000 in this text is typed out, while the handler enforces max_metas_per_page; changing
    // that constant means changing the text too.
    api_map["/list_metas"] = {
        list_metas,
        "Lists the distinct tags with their number of embeddings, in byte order of the "
        "tags\n\tReqParams:-\n\t\toffset: position of the first tag to list (default "
        "0)\n\t\tcount: most tags to list (default and at most 1000)\n\tRetParams:-\n\t\tmetas: "
        "Array of {meta: tag, entries: number of embeddings}\n\t\ttotal: number of distinct "
        "tags"};
    api_map["/set_meta"] = {
        set_meta,
        "Re-tags the embedding at a given index\n\tReqParams:-\n\t\tindex: the index of the "
        "embedding\n\t\tmeta: its new string tag\n\tRetParams:-\n\t\tmessage: status"};
    api_map["/rename_meta"] = {rename_meta,
                               "Re-tags every embedding of a tag; onto a tag in use, merges the "
                               "two\n\tReqParams:-\n\t\tfrom: the tag to replace\n\t\tto: the new "
                               "tag\n\tRetParams:-\n\t\trenamed: number of embeddings re-tagged"};
    api_map["/delete_embeddings"] = {
        delete_embeddings,
        "Deletes embeddings from the DB and the index at once. The embeddings after a deleted "
        "one move down: indices change\n\tReqParams:-\n\t\tindices: Array of indices to "
        "delete\n\t\t-OR-\n\t\tmeta: deletes every embedding with this "
        "tag\n\tRetParams:-\n\t\tdeleted: number of embeddings deleted\n\t\tfirst_moved: "
        "lowest deleted index; the embedding at a higher index i is now at i minus the number "
        "of deleted indices below i"};
}

}  // namespace

// Assigns through operator[], so a path already in the table has its row replaced: a second call
// leaves the same table as the first.
void register_endpoints(api_map_t& api_map) {
    api_map["/echo"] = {echo, "Returns request object (for debugging)"};
    api_map["/reindex"] = {reindex,
                           "Recalculates indexes for fast lookup (use after new items are added)"};
    api_map["/get_embedding"] = {
        get_embedding,
        "Returns embedding at a given index\n\tReqParams:-\n\t\tindex: the index of the embedding "
        "to be returned\n\tRetParams:-\n\t\tembedding: the N-d vector at the requested index."};
    // Needed even though the path also has a body handler: a body that handler declines is
    // answered from this row.
    api_map["/save_embedding"] = {
        save_embedding,
        "Saves embedding or list of embeddings to the DB\n\tReqParams:-\n\t\tembedding: N-d "
        "vector\n\t\tmeta: A string tag\n\t\t-OR-\n\t\tembeddings: Array of N-d "
        "vectors\n\t\tmetas: Array of string tags\n\tRetParams:-\n\t\tindex: last saved "
        "embeddings' index"};
    api_map["/search_embedding"] = {
        search_embedding,
        "Search and return embeddings in the DB that are closer to the given "
        "embedding\n\tReqParams:-\n\t\tembedding: N-d vector to search\n\tRetParams:-\n\t\tindex: "
        "Index of closest vector\n\t\tdistance: Distance of returned vector from the requested "
        "vector\n\t\tmeta: String tagged to the returned vector"};
    api_map["/print_database"] = {
        print_database,
        "Prints DB entries as a table to STDOUT\n\tReqParams:- None\n\tRetParams:- None\n"};
    api_map["/clear_database"] = {clear_database,
                                  "Clears DB\n\tReqParams:-None\n\tRetParams:-None"};
    api_map["/dump_database"] = {
        dump_database,
        "Saves DB\n\tReqParams:-\n\t\tfilename: Saves a .db and a .index file with the given "
        "filename\n\tRetParams:-\n\t\tmessage: status\n\t\tfilesize: size of saved DB"};
    api_map["/load_database"] = {
        load_database,
        "Loads DB\n\tReqParams:-\n\t\tfilename: Loads from a .db and a .index file with the given "
        "filename\n\tRetParams:-\n\t\tmessage: status\n\t\t[error]: exception message incase of "
        "error"};
    register_people_endpoints(api_map);
    // A key of its own beside /search_embedding: paths match byte for byte, so the final "s" alone
    // decides which handler runs.
    api_map["/search_embeddings"] = {
        search_embeddings,
        "Searches for the nearest embeddings of up to 1000 embeddings at once\n\tReqParams:-"
        "\n\t\tembeddings: Array of N-d vectors to search\n\t\tk: most entries to return for "
        "each (default 1, at most 100)\n\t\tmax_distance: only entries at most this far "
        "(optional)\n\t\tmetas: only entries with one of these string tags "
        "(optional)\n\tRetParams:-\n\t\tresults: for each embedding, Array of {distance, "
        "index, meta}, nearest first"};
}

std::vector<std::string> help_order(const api_map_t& api_map) {
    std::vector<std::string> paths;
    for (const auto& row : api_map) {
        // Rows come in byte order, so the first nine run from /clear_database and /dump_database
        // to /search_embedding. Any other row missing from added_paths also lands here, at its
        // sorted place.
        if (!is_added_path(row.first)) paths.push_back(row.first);
    }
    for (const char* path : added_paths) {
        // The check keeps a path without a row out of the listing, so every path returned can be
        // looked up in api_map.
        if (api_map.count(path) != 0) paths.emplace_back(path);
    }
    return paths;
}

void register_body_handlers(body_handler_map_t& body_handlers) {
    body_handlers["/save_embedding"] = save_embeddings_from_body;
}
