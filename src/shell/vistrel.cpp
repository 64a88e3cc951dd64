// The service's command line: prints the help, or serves until one character
// (or the end) of standard input, SIGTERM or SIGINT.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <cxxopts.hpp>

#include "api/endpoints.h"
#include "api/service_status.h"
#include "api/web_server.h"
#include "db/files/db_files.h"
#include "db/journal/data_home_lock.h"
#include "db/journal/journal.h"
#include "db/store/store.h"
#include "http/server_settings.h"
#include "shell/console.h"
#include "shell/health_probe.h"
#include "shell/service_manager.h"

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

// The data home that VISTREL_LOAD names (journal.h) is locked, so that no
// other service opens it, and opened before the server listens, so no request
// is answered from, or dumps over, a store that the load then replaces: its
// pair is loaded and its journal replayed. A base none of whose pair files
// exists starts empty, and that state is written as its pair. Returns the
// lock, held until the service ends; none without a data home.
std::unique_ptr<data_home_lock> load_pair_named_by_environment() {
    const char* base = std::getenv("VISTREL_LOAD");
    if (base == nullptr || *base == '\0') {
        return nullptr;
    }
    std::unique_ptr<data_home_lock> lock;
    try {
        check_pair_location(base);
        lock = std::make_unique<data_home_lock>(base);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("VISTREL_LOAD: ") + e.what());
    }
    open_data_home(base);
    return lock;
}

// SIGTERM and SIGINT end the service cleanly; SIGUSR1 asks for a checkpoint.
// Their handler only writes the signal's number into a pipe, which the main
// thread reads while it serves, so no work is done in a handler. Libraries
// start threads before main (the BLAS's pool) that leave them unblocked, so a
// handler must be in place before any such signal can arrive; the threads of
// this program block them and never see the handler run.
constexpr int service_signals[] = {SIGTERM, SIGINT, SIGUSR1};

// Both ends are set once, before the handler is installed, and never closed.
int signal_pipe_read = -1;
int signal_pipe_write = -1;

extern "C" void note_service_signal(int signal) {
    const int saved_errno = errno;
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal that ends the wait.
    (void)!write(signal_pipe_write, &number, 1);
    errno = saved_errno;
}

void take_service_signals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    signal_pipe_read = ends[0];
    signal_pipe_write = ends[1];
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : service_signals) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    struct sigaction action {};
    action.sa_handler = note_service_signal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int signal : service_signals) sigaction(signal, &action, nullptr);
}

// Under a service manager standard input is /dev/null, whose end would stop
// the service at once; VISTREL_STDIN=ignore leaves it unread.
bool reads_standard_input() {
    const char* setting = std::getenv("VISTREL_STDIN");
    if (setting == nullptr || *setting == '\0') return true;
    if (std::string(setting) == "ignore") return false;
    throw std::invalid_argument("VISTREL_STDIN must be 'ignore' or empty, not '" +
                                std::string(setting) + "'");
}

// Under a service manager every search would put two lines into the system
// journal; VISTREL_REQUEST_LINES=off leaves out the lines that searches and
// saves write as they run.
bool mutes_request_lines() {
    const char* setting = std::getenv("VISTREL_REQUEST_LINES");
    if (setting == nullptr || *setting == '\0') return false;
    if (std::string(setting) == "off") return true;
    throw std::invalid_argument("VISTREL_REQUEST_LINES must be 'off' or empty, not '" +
                                std::string(setting) + "'");
}

// Asked for by the settings only, so that the plain output stays as it is.
void report_store_limit_if_asked() {
    const char* setting = std::getenv("VISTREL_SHOW_LIMIT");
    if (setting == nullptr || *setting == '\0') return;
    mutex_lock lock(console_mutex);
    std::cout << "Store limit: " << dblimit
              << " entries besides the placeholder (VISTREL_DBLIMIT of this build)" << std::endl;
}

// The data home's base name (VISTREL_LOAD), or empty without one.
std::string data_home() {
    const char* base = std::getenv("VISTREL_LOAD");
    return base == nullptr ? "" : base;
}

using seconds_t = std::chrono::duration<double>;

std::string seconds_text(seconds_t took) {
    char text[32];
    std::snprintf(text, sizeof text, took.count() < 1 ? "%.3f s" : "%.1f s", took.count());
    return text;
}

// A count with commas between its groups of three digits: 1,000,001.
std::string grouped(uintmax_t count) {
    std::string digits = std::to_string(count);
    for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

size_t entries_now() {
    reader_lock lock(db_mutex);
    return dbsize();
}

// What a write of base's pair wrote, for the console: "base.index and
// base.db (N entries, B bytes) in T s".
std::string pair_written(const std::string& base, seconds_t took) {
    std::error_code unknown;
    const uintmax_t bytes = std::filesystem::file_size(base + ".index", unknown) +
                            std::filesystem::file_size(base + ".db", unknown);
    const size_t entries = entries_now();
    return base + ".index and " + base + ".db (" + grouped(entries) +
           (entries == 1 ? " entry, " : " entries, ") + grouped(bytes) + " bytes) in " +
           seconds_text(took);
}

// How long work() took.
template <typename Work>
seconds_t time_of(Work work) {
    const auto began = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - began;
}

// After /clear_database there is no index to write. A checkpoint while
// serving then fails rather than change what searches find; at the stop an
// index is built over what the store holds, as the next start would build it.
void checkpoint_at_stop() {
    {
        mutex_lock lock(db_mutex);
        if (faiss_db == nullptr) init_faiss_db();
    }
    checkpoint();
}

// A checkpoint asked for while serving: its failure is reported and the
// service goes on.
void checkpoint_on_request(const std::string& base, service_manager& manager) {
    std::string outcome;
    if (base.empty()) {
        outcome = "Checkpoint asked for, but VISTREL_LOAD names no pair: nothing written";
    } else {
        const std::string pair = base + ".index and " + base + ".db";
        // The data home's checkpoint (journal.h): its pair written from the
        // store as it is (its index covers what was searchable, and entries
        // saved after it still wait for /reindex), and its journal emptied.
        try {
            outcome = "Checkpoint: wrote " + pair_written(base, time_of(checkpoint));
        } catch (const std::exception& e) {
            outcome = "Checkpoint failed: could not write " + pair + ": " + e.what();
        }
        manager.notify("STATUS=" + outcome);
    }
    mutex_lock lock(console_mutex);
    std::cout << outcome << std::endl;
}

// Returns at SIGTERM, SIGINT or, when read_input, one character (or the end)
// of standard input; checkpoints at each SIGUSR1 meanwhile. The signals are
// unblocked in this thread only while it waits.
void wait_for_stop(bool read_input, const std::string& base, service_manager& manager) {
    sigset_t waiting_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &waiting_mask);
    for (int signal : service_signals) sigdelset(&waiting_mask, signal);
    pollfd watched[] = {{signal_pipe_read, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (ppoll(watched, read_input ? 2 : 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Ready, at its end, closed or failed: each ends the wait, as a
        // blocking read of one character would.
        if (read_input && watched[1].revents != 0) {
            std::cin.get();
            return;
        }
        unsigned char received[64];
        const ssize_t count = read(signal_pipe_read, received, sizeof received);
        for (ssize_t i = 0; i < count; ++i) {
            if (received[i] != SIGUSR1) return;
        }
        if (count > 0) checkpoint_on_request(base, manager);
    }
}

void serve(web_server& server, int port) {
    // The server library would silently take the port modulo 65536.
    if (port > 65535) {
        throw std::out_of_range("port " + std::to_string(port) +
                                " is out of range; it must be at most 65535");
    }
    const server_settings_t settings = settings_from_environment();
    server.configure(settings);
    server.mute_request_lines = mutes_request_lines();
    const bool read_input = reads_standard_input();
    service_manager manager;
    std::unique_ptr<data_home_lock> home_lock;
    const seconds_t load_took =
        time_of([&home_lock] { home_lock = load_pair_named_by_environment(); });
    report_store_limit_if_asked();
    server.count_requests();
    server.set_listening_port(port);
    server.start_async();
    {
        mutex_lock lock(console_mutex);
        std::cout << "Serving on port " << port << std::endl;
        if (read_input) std::cout << "Press enter to end this program" << std::endl;
    }
    const std::string base = data_home();
    set_service_state(service_state::serving);
    std::string serving = "Serving on port " + std::to_string(port);
    if (!base.empty()) {
        const size_t loaded = entries_now();
        serving += ": loaded " + grouped(loaded) + (loaded == 1 ? " entry" : " entries") + " in " +
                   seconds_text(load_took);
    }
    manager.notify("READY=1\nSTATUS=" + serving);
    // Fed only while a request through the listening socket is answered, the
    // store's lock taken: a service that hangs anywhere on that path is
    // restarted.
    const auto patience =
        std::chrono::duration_cast<std::chrono::milliseconds>(manager.watchdog_period() / 2);
    manager.start_watchdog([&settings, port, patience] {
        return answers_health(settings.listen_address, port, settings.token, patience);
    });
    wait_for_stop(read_input, base, manager);
    set_service_state(service_state::stopping);
    manager.stop_watchdog();
    manager.notify(base.empty() ? "STOPPING=1\nSTATUS=Stopping"
                                : "STOPPING=1\nSTATUS=Stopping: writing " + base + ".index and " +
                                      base + ".db");
    server.stop();
    if (base.empty()) return;
    std::string written;
    try {
        written = pair_written(base, time_of(checkpoint_at_stop));
    } catch (const std::exception& e) {
        throw std::runtime_error("At the stop, could not write " + base + ".index and " + base +
                                 ".db: " + e.what());
    }
    close_data_home();
    mutex_lock lock(console_mutex);
    std::cout << "Stopped: wrote " << written << std::endl;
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
    // Before this program starts a thread: threads inherit the signal mask.
    try {
        take_service_signals();
    } catch (const std::exception& e) {
        std::cout << e.what() << ";  Exited" << std::endl;
        return 1;
    }
    limit_memory_kept_by_malloc();
    start_console_writers();
    const int status = run(argc, argv);
    drain_console(console_drain_timeout);
    return status;
}
