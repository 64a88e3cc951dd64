// Endpoint handlers that act on the database as a whole.
#ifndef VISTREL_API_MAINTENANCE_HANDLERS_H_
#define VISTREL_API_MAINTENANCE_HANDLERS_H_

#include "api/handler_types.h"

json_t print_database(json_t input);
/*!
    ensures
        - writes the entries present when it began to standard output as the
          table print_db writes, in one run (console_run), and returns
          {"message": "ok"}
        - holds entries_mutex shared throughout (changes that remove entries
          wait), db_mutex shared only to copy a few rows at a time (appends
          and searches go on), and never more than a few rows' floats and
          text: memory bounded whatever the store's size
        - a console that takes nothing for console_stall_timeout gets the
          table cut short, the rest counted as dropped lines
!*/

json_t clear_database(json_t input);
/*!
    ensures
        - the store holds no entry and there is no index; returns
          {"message": "ok"}
!*/

json_t dump_database(json_t input);
/*!
    ensures
        - saves the pair under the base name "filename", or "database" when
          that is missing or not a string; returns {"filesize": size of the
          .db file, "message": "ok"}
    throws
        - whatever write_db_to_file throws
!*/

json_t load_database(json_t input);
/*!
    ensures
        - replaces the store and the index with the pair under the base name
          "filename", writes "load_database()" to standard output and returns
          {"message": "ok"}
        - a missing or non-string "filename" loads nothing and returns
          {"message": the JSON library's type error}
    throws
        - whatever read_db_from_file throws
!*/

#endif  // VISTREL_API_MAINTENANCE_HANDLERS_H_
