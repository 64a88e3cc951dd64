// Whether the lines that a request's handler writes to standard output as it
// runs (a search's result, a save's tags) reach it: the console asks, for
// the thread that writes.
#ifndef VISTREL_API_REQUEST_LINES_H_
#define VISTREL_API_REQUEST_LINES_H_

bool request_lines_muted();
/*!
    ensures
        - returns whether the calling thread is inside a muted_request_lines
!*/

// Mutes the calling thread's standard output from construction to
// destruction; standard error is left alone.
class muted_request_lines {
public:
    muted_request_lines();
    ~muted_request_lines();
    muted_request_lines(const muted_request_lines&) = delete;
    muted_request_lines& operator=(const muted_request_lines&) = delete;
};

#endif  // VISTREL_API_REQUEST_LINES_H_
