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

// Bytes a stream's queue takes before it drops entries. The entry that
// reaches it is kept whole, however long.
constexpr size_t console_queue_bytes = size_t{4} * 1024 * 1024;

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
