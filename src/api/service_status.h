// What the service tells those who watch it: its health (GET /health) and
// its metrics in the Prometheus text exposition format (GET /metrics). Both
// are answered before any body is read, and neither changes anything.
#ifndef VISTREL_API_SERVICE_STATUS_H_
#define VISTREL_API_SERVICE_STATUS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/front_door.h"
#include "util/latency_histogram.h"

enum class service_state { starting, serving, stopping };

void set_service_state(service_state state);
/*!
    ensures
        - the health says state from now on; the process starts in starting
!*/

service_state current_service_state();

struct status_reply_t {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
};

status_reply_t health_reply(bool with_details);
/*!
    ensures
        - while serving with a journal that is written to: status 200 and the
          body {"status":"ok"}; otherwise status 503 and
          {"reason":why,"status":"unavailable"}, why being "starting",
          "stopping" or "the journal cannot be written"
        - with_details: the object also holds "entries", "searchable",
          "limit", "journal_bytes" and "last_checkpoint" (null before the
          first, else {"seconds": its duration, "unix_time": its end}), and
          a failing journal's "journal_failure"
        - content type application/json; the body ends in a newline
!*/

enum class request_outcome { ok, error, invalid_endpoint };

// Requests answered per endpoint and outcome, and how long each took. The
// paths are fixed before serving, so that counting takes no lock; requests
// to any other path are counted under "other", so that no client can make
// the series grow.
class request_metrics {
public:
    void track(const std::vector<std::string>& paths);
    /*!
        requires
            - no request is being counted
        ensures
            - requests to each of paths are counted under their path
    !*/

    void observe(const std::string& path, request_outcome outcome, std::chrono::nanoseconds took);
    /*!
        ensures
            - the request is counted under its path (or "other") and outcome,
              and took in that path's latency histogram
    !*/

    std::string exposition() const;
    /*!
        ensures
            - returns vistrel_requests_total and vistrel_request_duration_seconds
              in the text exposition format, a series for every tracked path
!*/

private:
    struct endpoint_counts {
        std::atomic<uint64_t> outcomes[3] = {};
        latency_histogram latency;
    };
    std::map<std::string, std::unique_ptr<endpoint_counts>> endpoints_;
    endpoint_counts other_;
};

std::string metrics_exposition(const request_metrics& requests, const front_door_counts_t& door);
/*!
    ensures
        - returns every metric of the service in the text exposition format
          (version 0.0.4): the requests', the front door's (connections open,
          refusals by status, the memory budget of large requests), the
          store's (entries, searchable, limit), the journal's and the
          checkpoints' (durability_report()), the health as a gauge, and the
          process's resident memory
        - takes the store's lock shared for a moment; costs the same whatever
          the store holds
!*/

#endif  // VISTREL_API_SERVICE_STATUS_H_
