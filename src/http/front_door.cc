#include "http/front_door.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <istream>
#include <iterator>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/request_reader.h"

namespace {

// The HTTP library's own logger: refused requests are reported as it reports
// them.
const dlib::logger http_log("dlib.server_http");

// Refusals quote what the client sent; its control characters must not reach
// a terminal, where they would move the cursor, retitle the window or worse.
std::string with_control_characters_escaped(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

void log_refusal(const std::string& foreign_ip, const std::string& reason) {
    http_log << dlib::LERROR << "Error processing request from: " << foreign_ip << " - "
             << with_control_characters_escaped(reason);
}

// Looks at every byte of expected whatever presented holds, so that the time
// taken tells nothing of how much of a guess was right; only the guess's own
// length shows.
bool same_token(const std::string& presented, const std::string& expected) {
    volatile unsigned char difference = presented.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char guess = i < presented.size() ? presented[i] : 0;
        difference = difference | static_cast<unsigned char>(guess ^ expected[i]);
    }
    return difference == 0;
}

// Opens and closes a connection to the listening socket at address:port. A
// refused or unreachable knock is harmless: the listener then ends at its own
// pace.
void knock(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A listener whose backlog is full does not hold the knock up for long.
    const timeval patience{0, suseconds_t{100} * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in listener{};
    listener.sin_family = AF_INET;
    listener.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &listener.sin_addr) == 1) {
        (void)!connect(fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener);
    }
    close(fd);
}

}  // namespace

http_front_door::~http_front_door() {
    // Connection threads use the budgets and the deadlines.
    clear_promptly();
}

void http_front_door::clear_promptly() {
    // The library's listening thread looks for a shutdown only when an
    // accept returns, and each accept waits up to a second for a connection:
    // a connection of its own, once clear() has begun, ends that wait. Knocks
    // that come before are accepted as connections made while stopping and
    // closed unanswered.
    {
        mutex_lock lock(serving_mutex_);
        stopping_ = true;
    }
    const std::string address =
        settings_.listen_address.empty() ? "127.0.0.1" : settings_.listen_address;
    const int port = get_listening_port();
    std::atomic<bool> cleared{false};
    std::thread knocker([this, &cleared, &address, port] {
        auto pause = std::chrono::milliseconds(1);
        while (!cleared.load() && is_running()) {
            knock(address, port);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    });
    clear();
    cleared.store(true);
    knocker.join();
}

void http_front_door::configure(server_settings_t settings) {
    settings_ = std::move(settings);
    set_listening_ip(settings_.listen_address);
}

std::string http_front_door::refusal_of_credentials(const std::string& head) const {
    if (settings_.token.empty()) return "";
    const std::vector<std::string> authorizations = header_values(head, "Authorization");
    if (authorizations.empty()) {
        return "This service requires a token: send it in the header 'Authorization: Bearer "
               "<token>'";
    }
    if (authorizations.size() > 1) return "Send one Authorization header, not several";
    const std::optional<std::string> presented = bearer_token_of(authorizations.front());
    if (!presented) return "The Authorization header must be 'Bearer <token>'";
    if (!same_token(*presented, settings_.token)) return "The token was refused";
    return "";
}

void http_front_door::count_refusal(int status) {
    const int slot = status - first_refusal_status;
    if (slot >= 0 && static_cast<size_t>(slot) < refusals_.size()) {
        refusals_[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
    }
}

front_door_counts_t http_front_door::counts() {
    front_door_counts_t counts;
    {
        mutex_lock lock(serving_mutex_);
        counts.connections_open = connections_served_;
    }
    counts.large_request_bytes_held = large_request_bytes_held_.taken();
    counts.large_request_bytes_limit = large_request_bytes_held_.capacity();
    // The statuses this class refuses with itself, and whatever else came.
    constexpr int own_statuses[] = {400, 401, 403, 413, 503};
    for (size_t slot = 0; slot < refusals_.size(); ++slot) {
        const int status = first_refusal_status + static_cast<int>(slot);
        const uint64_t count = refusals_[slot].load(std::memory_order_relaxed);
        if (count > 0 || std::find(std::begin(own_statuses), std::end(own_statuses), status) !=
                             std::end(own_statuses)) {
            counts.refusals.emplace_back(status, count);
        }
    }
    return counts;
}

bool http_front_door::admit_connection() {
    mutex_lock lock(serving_mutex_);
    if (stopping_) return false;
    ++connections_served_;
    return true;
}

void http_front_door::connection_ended() {
    mutex_lock lock(serving_mutex_);
    if (--connections_served_ == 0) connections_ended_.notify_all();
}

void http_front_door::stop() {
    {
        const auto deadline = checked_condition::clock::now() + settings_.request_timeout;
        mutex_lock lock(serving_mutex_);
        stopping_ = true;
        while (connections_served_ > 0) {
            if (!connections_ended_.wait_until(serving_mutex_, deadline)) break;
        }
    }
    clear_promptly();
}

std::string http_front_door::refusal_of_origin(const dlib::incoming_things& incoming) const {
    const auto origin = incoming.headers.find("Origin");
    if (origin == incoming.headers.end()) return "";
    const auto& allowed = settings_.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin->second) != allowed.end()) return "";
    return "Requests with an Origin header (sent by web browsers) are refused; origin '" +
           origin->second + "' is not listed in VISTREL_ALLOWED_ORIGINS";
}

std::string http_front_door::answer(std::streambuf& connection, dlib::incoming_things& incoming,
                                    dlib::outgoing_things& outgoing, scoped_deadline& deadline,
                                    budget_share& memory) {
    const auto busy = [] {
        return dlib::http_parse_error("the service is busy with other large requests", 503);
    };
    std::string head = read_request_head(connection);
    // Before the body is read, or any budget taken for it.
    const std::string unauthorized = refusal_of_credentials(head);
    if (std::optional<std::string> reply =
            answer_from_head(request_target_of(head), unauthorized.empty(), outgoing)) {
        return std::move(*reply);
    }
    if (!unauthorized.empty()) {
        count_refusal(401);
        log_refusal(incoming.foreign_ip, unauthorized);
        outgoing.http_return = 401;
        outgoing.http_return_status = "Unauthorized";
        outgoing.headers["WWW-Authenticate"] = "Bearer";
        outgoing.headers["Content-Type"] = "application/json";
        return refusal_body(unauthorized);
    }
    const size_t body_bytes = body_length_of(head, max_body_bytes);
    // Taken before the library's parser runs: it reads form bodies itself,
    // into a buffer of the announced size.
    if (body_bytes > large_request_bytes) {
        const auto left = deadline.pause();
        if (!memory.take(body_bytes, request_budget::clock::now() + left)) throw busy();
        deadline.resume(left);
    }
    request_streambuf request_bytes(std::move(head), connection, body_bytes);
    std::istream request(&request_bytes);
    dlib::parse_http_request(request, incoming, max_body_bytes);
    if (incoming.body.empty()) incoming.body = read_to_end(request, body_bytes);
    // A body cut short, by the client or by the deadline, is not the request
    // the client meant: run it and a client that tries again stores twice.
    if (request_bytes.body_bytes_missing() > 0) {
        throw dlib::http_parse_error(
            "The request's body ended after " +
                std::to_string(body_bytes - request_bytes.body_bytes_missing()) + " of the " +
                std::to_string(body_bytes) +
                " bytes its Content-Length announced; nothing was done",
            400);
    }
    deadline.pause();

    const std::string refusal = refusal_of_origin(incoming);
    if (!refusal.empty()) {
        count_refusal(403);
        outgoing.http_return = 403;
        outgoing.http_return_status = "Forbidden";
        return refusal_body(refusal);
    }
    // What a body takes once handled depends on its shape, not only on its
    // size: a few bytes of JSON may become an object each.
    const size_t request_bytes_held = incoming.body.size() + memory_to_handle(incoming.body);
    if (request_bytes_held <= large_request_bytes) return on_request(incoming, outgoing);
    if (request_bytes_held > large_request_bytes_held_.capacity()) {
        throw dlib::http_parse_error(
            "Payload too large: the request would take " + std::to_string(request_bytes_held) +
                " bytes of memory once parsed; the service gives one request at most " +
                std::to_string(large_request_bytes_held_.capacity()),
            413);
    }
    if (request_bytes_held > memory.held() &&
        !memory.take(request_bytes_held - memory.held(),
                     request_budget::clock::now() + settings_.request_timeout)) {
        throw busy();
    }
    budget_share handling(large_requests_handled_);
    handling.take(1, request_budget::clock::time_point::max());
    std::string reply = on_request(incoming, outgoing);
    if (reply.size() > memory.held()) memory.take_beyond_capacity(reply.size() - memory.held());
    return reply;
}

void http_front_door::on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                                 const std::string& local_ip, unsigned short foreign_port,
                                 unsigned short local_port, dlib::uint64 connection_id) {
    if (!admit_connection()) return;
    struct ended_at_exit {
        http_front_door& door;
        ~ended_at_exit() { door.connection_ended(); }
    } ended{*this};
    scoped_deadline deadline(deadlines_, connection_id, settings_.request_timeout);
    budget_share memory(large_request_bytes_held_);
    const auto refuse = [&](const auto& error) {
        if constexpr (std::is_same_v<std::decay_t<decltype(error)>, dlib::http_parse_error>) {
            count_refusal(error.http_error_code);
        } else {
            count_refusal(500);
        }
        log_refusal(foreign_ip, error.what());
        deadline.restart();
        dlib::write_http_response(out, error);
        out.flush();
    };
    try {
        dlib::outgoing_things outgoing;
        std::string reply;
        {
            // The request is gone before the reply is sent, which may take long.
            dlib::incoming_things incoming(foreign_ip, local_ip, foreign_port, local_port);
            reply = answer(*in.rdbuf(), incoming, outgoing, deadline, memory);
        }
        deadline.restart();
        dlib::write_http_response(out, outgoing, reply);
        out.flush();
    } catch (const dlib::http_parse_error& e) {
        refuse(e);
    } catch (const std::exception& e) {
        refuse(e);
    }
    if (memory.give_back()) malloc_trim(0);
}
