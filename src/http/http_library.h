// The HTTP library's request parser, reply writers and server classes, for
// the files of the front door.
#ifndef VISTREL_HTTP_HTTP_LIBRARY_H_
#define VISTREL_HTTP_HTTP_LIBRARY_H_

// dlib's server templates trip a false -Wmaybe-uninitialized in g++ 12.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <dlib/server.h>
#pragma GCC diagnostic pop
#else
#include <dlib/server.h>
#endif

#endif  // VISTREL_HTTP_HTTP_LIBRARY_H_
