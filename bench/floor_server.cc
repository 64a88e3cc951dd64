// The floor for the HTTP figures: the same HTTP library with its defaults,
// answering every request with one fixed body and doing nothing else. Started
// like the service (-p PORT, serves until one character or the end of
// standard input) so that bench/run.sh drives both the same way.
#include <iostream>
#include <stdexcept>
#include <string>

#include <cxxopts.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <dlib/server.h>
#pragma GCC diagnostic pop

namespace {

// A JSON object of exactly `bytes` bytes, so the reply costs the same to send
// as the service's reply it stands in for.
std::string fixed_body(size_t bytes) {
    const std::string open = "{\"pad\":\"", close = "\"}";
    if (bytes < open.size() + close.size()) {
        throw std::invalid_argument("a body needs at least " +
                                    std::to_string(open.size() + close.size()) + " bytes");
    }
    return open + std::string(bytes - open.size() - close.size(), 'x') + close;
}

class floor_server : public dlib::server_http {
public:
    explicit floor_server(std::string body) : body_(std::move(body)) {}

    // Connection threads read body_ and call on_request: stop them first.
    ~floor_server() override { clear(); }

    const std::string on_request(const dlib::incoming_things&, dlib::outgoing_things&) override {
        return body_;
    }

private:
    const std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 5200;
    size_t bytes = 55;
    cxxopts::Options options("floor_server", "Answers every HTTP request with a fixed body");
    // clang-format off
    options.add_options()
        ("p,port", "port to serve on", cxxopts::value<int>(port))
        ("b,bytes", "size of the reply body in bytes", cxxopts::value<size_t>(bytes));
    // clang-format on
    try {
        options.parse(argc, argv);
        if (port < 0 || port > 65535) throw std::out_of_range("port out of range");
        floor_server server(fixed_body(bytes));
        server.set_listening_port(port);
        server.start_async();
        std::cout << "Serving on port " << port << std::endl;
        std::cin.get();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
