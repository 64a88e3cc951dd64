// The service's command line: prints the help, or serves until one character
// (or the end) of standard input.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <cxxopts.hpp>

#include "api/endpoints.h"
#include "api/web_server.h"
#include "db/db_files.h"
#include "db/store.h"
#include "http/server_settings.h"
#include "shell/console.h"

using argp_t = cxxopts::Options;

namespace {

// Memory that requests free goes back to the system rather than staying in
// malloc's heaps. A fixed mmap threshold: glibc would otherwise raise it after
// the first large free and keep later request buffers in its heaps after the
// load ends; small enough that the 64 KiB buffers of a large body go straight
// back. Few arenas: with one per connection thread, up to a thousand of them
// would each keep what its last request freed.
void limit_memory_kept_by_malloc() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    mallopt(M_ARENA_MAX, 2);
}

void write_help(argp_t& options, const web_server& server) {
    std::cout << options.help({""}) << std::endl;
    std::cout << "API Endpoints:-" << std::endl;
    for (const std::string& path : help_order(server.api_map)) {
        std::cout << path << ":" << server.api_map.at(path).second << std::endl << std::endl;
    }
}

// The pair that VISTREL_LOAD names is loaded before the server listens, so no
// request is answered from, or dumps over, a store that the load then
// replaces. A pair none of whose files exists starts the store empty; a
// committed replacement interrupted before its renames may have left only
// base.db.next (durable_pair.h), which the load finishes.
void load_pair_named_by_environment() {
    const char* base = std::getenv("VISTREL_LOAD");
    if (base == nullptr || *base == '\0') {
        return;
    }
    const std::string name(base);
    try {
        check_pair_location(name);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("VISTREL_LOAD: ") + e.what());
    }
    const std::string pair = name + ".index and " + name + ".db";
    bool absent = true;
    for (const char* suffix : {".index", ".db", ".db.next"}) {
        struct stat info;
        absent = absent && lstat((name + suffix).c_str(), &info) != 0 && errno == ENOENT;
    }
    if (!absent) {
        try {
            read_db_from_file(name);
        } catch (const std::exception& e) {
            throw std::runtime_error("VISTREL_LOAD: could not load " + pair + ": " + e.what());
        }
    }
    mutex_lock lock(console_mutex);
    std::cout << (absent ? "No " + pair + " yet: starting empty" : "Loaded " + pair) << std::endl;
}

void serve(web_server& server, int port) {
    // The server library would silently take the port modulo 65536.
    if (port > 65535) {
        throw std::out_of_range("port " + std::to_string(port) +
                                " is out of range; it must be at most 65535");
    }
    server.configure(settings_from_environment());
    load_pair_named_by_environment();
    server.set_listening_port(port);
    server.start_async();
    {
        mutex_lock lock(console_mutex);
        std::cout << "Serving on port " << port << std::endl;
        std::cout << "Press enter to end this program" << std::endl;
    }
    std::cin.get();
}

// Lines the service wrote before it was told to end still go out, unless
// nobody reads them.
constexpr std::chrono::seconds console_drain_timeout{2};

int run(int argc, char** argv) {
    int port = 5100;
    try {
        argp_t options(
            "Vistrel",
            "A Face Recognition DB Management System that runs locally as a http service");
        // clang-format off
        options.add_options()
            ("s,serve", "serve as http service")
            ("h,help", "Prints help")
            ("p,port", "specify port at which to serve; default is 5100", cxxopts::value<int>(port));
        // clang-format on
        const cxxopts::ParseResult result = options.parse(argc, argv);
        {
            mutex_lock lock(db_mutex);
            init_faiss_db();
        }
        web_server server;
        register_endpoints(server.api_map);
        register_body_handlers(server.body_handlers);
        if (result.count("h")) {
            write_help(options, server);
        } else if (result.count("s")) {
            serve(server, port);
        }
    } catch (const std::exception& e) {
        std::cout << e.what() << ";  Exited" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    limit_memory_kept_by_malloc();
    start_console_writers();
    const int status = run(argc, argv);
    drain_console(console_drain_timeout);
    return status;
}
