/*
 * Sends one plain HTTP request over a fresh IPv4 connection and judges the reply by its shape
 * alone. Socket timeouts bound each blocking call, and a deadline also covers the reading loop. A
 * failure at any step returns false, and the descriptor closes itself on each path out.
 */
#include "shell/health_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace {

class socket_descriptor {
public:
    socket_descriptor() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~socket_descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice, perhaps after the number was reused.
    socket_descriptor(const socket_descriptor&) = delete;
    socket_descriptor& operator=(const socket_descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool answers_health(const std::string& address, int port, const std::string& token,
                    std::chrono::milliseconds patience) {
    const socket_descriptor connection;
    if (connection.get() < 0) return false;
    // Each call waits at most patience; the reply of a healthy service is a
    // few hundred bytes, read in a call or two.
    const timeval limit{static_cast<time_t>(patience.count() / 1000),
                        static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    // A patience of 2500 ms gives 2 s and 500000 µs. Set before connect, because on Linux the send
    // timeout bounds that too. A zero limit would mean no timeout at all.
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes dotted IPv4 only, so a host name returns false here.
    if (inet_pton(AF_INET, address.empty() ? "127.0.0.1" : address.c_str(), &service.sin_addr) !=
            1 ||
        connect(connection.get(), reinterpret_cast<const sockaddr*>(&service), sizeof service) !=
            0) {
        return false;
    }
    std::string request = "GET /health HTTP/1.0\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    size_t sent = 0;
    // send may take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE.
    while (sent < request.size()) {
        const ssize_t count =
            send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    // The service closes the connection after its reply: the reply is whole
    // at the end of input.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(connection.get(), buffer, sizeof buffer, 0);
        if (count == 0) break;
        // The deadline stops a peer that keeps sending a few bytes, each arriving within the
        // receive timeout.
        if (count < 0 || std::chrono::steady_clock::now() > deadline) return false;
        reply.append(buffer, static_cast<size_t>(count));
    }
    // An empty or short reply simply compares unequal. A 503 passes as well as a 200, provided the
    // blank line ending the headers arrived.
    return reply.compare(0, 9, "HTTP/1.0 ") == 0 && reply.find("\r\n\r\n") != std::string::npos;
}
