// Standard output and standard error that no request ever waits for.
//
// Each stream's bytes go through a queue to a writer thread of its own, so a
// console that nobody reads (a pipe left unread, a stopped terminal) holds up
// nothing but that thread. A thread's text becomes one queue entry at each
// flush, whole lines only, so the lines a request writes together reach the
// console together and in order. When a stream's queue holds its capacity,
// later entries are dropped whole, and the next entry that fits is preceded
// by a line saying how many lines were dropped.
#ifndef VISTREL_SHELL_CONSOLE_H_
#define VISTREL_SHELL_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <string>

// Bytes a stream's queue takes before it drops entries. The entry that
// reaches it is kept whole, however long.
constexpr size_t console_queue_bytes = size_t{4} * 1024 * 1024;

// How long a run's writer waits for standard output to take anything before
// it drops the rest of the run.
constexpr std::chrono::seconds console_stall_timeout{1};

// Standard output for a text too long to hold whole (a table of the whole
// store), written in pieces: while a run is open, what other threads write
// to standard output is held back (and dropped beyond as much again as the
// queue's capacity) and follows the run's text, so the text reaches the console in one piece.
// One run at a time; each member is called by the thread that made it.
class console_run {
public:
    console_run();
    /*!
        ensures
            - waits until no other run exists; this run is not open yet
    !*/
    ~console_run();
    /*!
        ensures
            - the run is over; the output held back, and a count of the lines
              dropped, follow its text
    !*/
    console_run(const console_run&) = delete;
    console_run& operator=(const console_run&) = delete;

    void open();
    /*!
        ensures
            - from here on other threads' standard output is held back
    !*/

    bool write(std::string text);
    /*!
        requires
            - open() was called; text is whole lines
        ensures
            - text follows the run's earlier text on standard output
            - while standard output takes what is queued, waits until its
              queue is less than half full rather than dropping text; once it has taken nothing
              for console_stall_timeout, drops text and every later text of
              the run, counted as dropped lines, and returns false
            - before start_console_writers(), writes text to std::cout and
              flushes it
!*/

    void drop(size_t lines);
    /*!
        requires
            - write() returned false
        ensures
            - lines more lines of the run, never written, are counted as
              dropped
    !*/
};

void start_console_writers();
/*!
    requires
        - called once, before any other thread writes to std::cout or
          std::cerr
    ensures
        - std::cout and std::cerr write through the queues described above;
          their format settings are theirs as before
        - the writers and their queues live until the process ends
!*/

bool drain_console(std::chrono::milliseconds timeout);
/*!
    requires
        - start_console_writers() was called
    ensures
        - the calling thread's unfinished line, if any, is queued
        - waits until every queued byte has been written or timeout has
          passed; returns true in the first case
!*/

#endif  // VISTREL_SHELL_CONSOLE_H_
