#include "api/endpoints.h"

#include "api/embedding_handlers.h"
#include "api/maintenance_handlers.h"
#include "api/web_server.h"

void register_endpoints(api_map_t& api_map) {
    api_map["/echo"] = {echo, "Returns request object (for debugging)"};
    api_map["/reindex"] = {reindex,
                           "Recalculates indexes for fast lookup (use after new items are added)"};
    api_map["/get_embedding"] = {
        get_embedding,
        "Returns embedding at a given index\n\tReqParams:-\n\t\tindex: the index of the embedding "
        "to be returned\n\tRetParams:-\n\t\tembedding: the N-d vector at the requested index."};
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
}

void register_body_handlers(body_handler_map_t& body_handlers) {
    body_handlers["/save_embedding"] = save_embeddings_from_body;
}
