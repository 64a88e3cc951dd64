// The floor for the HTTP figures: the same HTTP library with its defaults,
// answering every request with a fixed body and doing nothing else. Started
// like the service (-p PORT, serves until one character or the end of
// standard input) so that bench/run.sh drives both the same way.
//
// Each path may have a reply size of its own (-r PATH=BYTES, repeatable), so
// that every endpoint is compared with a floor that sends what it sends;
// other paths get -b BYTES.
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

// "PATH=BYTES" -> (PATH, body of BYTES bytes)
std::pair<std::string, std::string> path_reply(const std::string& option) {
    const size_t equals = option.rfind('=');
    if (equals == std::string::npos || equals == 0) {
        throw std::invalid_argument("expected PATH=BYTES, got " + option);
    }
    return {option.substr(0, equals), fixed_body(std::stoul(option.substr(equals + 1)))};
}

class floor_server : public dlib::server_http {
public:
    floor_server(std::string default_body, std::map<std::string, std::string> bodies)
        : default_body_(std::move(default_body)), bodies_(std::move(bodies)) {}

    // Connection threads read the bodies and call on_request: stop them first.
    ~floor_server() override { clear(); }

    const std::string on_request(const dlib::incoming_things& incoming,
                                 dlib::outgoing_things&) override {
        const auto body = bodies_.find(incoming.path);
        return body == bodies_.end() ? default_body_ : body->second;
    }

private:
    const std::string default_body_;
    const std::map<std::string, std::string> bodies_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 5200;
    size_t bytes = 55;
    std::vector<std::string> replies;
    cxxopts::Options options("floor_server", "Answers every HTTP request with a fixed body");
    // clang-format off
    options.add_options()
        ("p,port", "port to serve on", cxxopts::value<int>(port))
        ("b,bytes", "size of the reply body in bytes", cxxopts::value<size_t>(bytes))
        ("r,reply", "PATH=BYTES: size of the reply body for one path",
         cxxopts::value<std::vector<std::string>>(replies));
    // clang-format on
    try {
        options.parse(argc, argv);
        if (port < 0 || port > 65535) throw std::out_of_range("port out of range");
        std::map<std::string, std::string> bodies;
        for (const std::string& reply : replies) bodies.insert(path_reply(reply));
        floor_server server(fixed_body(bytes), std::move(bodies));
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
