/*
 * Keeps one flag per thread, raised and lowered by a muted_request_lines object's lifetime.
 */
#include "api/request_lines.h"

namespace {

thread_local bool muted = false;

}  // namespace

bool request_lines_muted() { return muted; }

muted_request_lines::muted_request_lines() { muted = true; }

muted_request_lines::~muted_request_lines() { muted = false; }
