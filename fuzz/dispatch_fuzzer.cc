// Arbitrary request paths and bodies through the dispatcher, with every
// endpoint registered. Input: the path, a newline, then the body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/endpoints.h"
#include "api/web_server.h"
#include "bounded_new.h"
#include "db/store/store.h"
#include "sandbox.h"

namespace {

web_server& server() {
    static web_server* instance = [] {
        // Dumps land in a directory of their own, not wherever the fuzzer runs.
        if (chdir(make_sandbox_dir().c_str()) != 0) abort();
        auto* s = new web_server;
        register_endpoints(s->api_map);
        register_body_handlers(s->body_handlers);
        return s;
    }();
    return *instance;
}

bool names_a_file_outside_cwd(const std::string& path, const std::string& body) {
    const bool file_endpoint = path == "/dump_database" || path == "/load_database";
    return file_endpoint && body.find('/') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string path = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
    if (names_a_file_outside_cwd(path, body)) return -1;

    web_server& s = server();
    {
        mutex_lock lock(db_mutex);
        clear_db();
        init_faiss_db();
    }
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 40000, 5100);
    incoming.path = path;
    incoming.body = body;
    dlib::outgoing_things outgoing;
    std::string reply;
    {
        allocation_ceiling ceiling;
        reply = s.on_request(incoming, outgoing);
    }
    if (reply.empty()) abort();
    return 0;
}
