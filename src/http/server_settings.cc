#include "http/server_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char* non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::chrono::milliseconds timeout_from(const std::string& text) {
    const std::string problem =
        "VISTREL_REQUEST_TIMEOUT must be a number of seconds above 0 and "
        "at most 86400, not '" +
        text + "'";
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400) {
        throw std::invalid_argument(problem);
    }
    const auto milliseconds = static_cast<long long>(std::ceil(seconds * 1000));
    return std::chrono::milliseconds(milliseconds);
}

std::vector<std::string> origins_from(const std::string& text) {
    std::vector<std::string> origins;
    std::string::size_type start = 0;
    while ((start = text.find_first_not_of(", \t\n", start)) != std::string::npos) {
        const auto end = text.find_first_of(", \t\n", start);
        origins.push_back(text.substr(start, end - start));
        start = end;
    }
    return origins;
}

class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string listen_address_from(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::invalid_argument(
            "VISTREL_LISTEN must be an IPv4 address in dotted decimal, such as 127.0.0.1, not '" +
            text + "'");
    }
    // The server library only says "unable to create listener" for an
    // address that is not this machine's.
    const file_descriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    if (probe.get() >= 0 &&
        bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 &&
        errno == EADDRNOTAVAIL) {
        throw std::invalid_argument("VISTREL_LISTEN: " + text +
                                    " is not an address of this machine");
    }
    return text;
}

// The messages name the file and what is wrong with it, never what it holds:
// they go to the console and the service's log.
std::string token_from_file(const std::string& path) {
    const std::string file = "VISTREL_TOKEN_FILE: '" + path + "'";
    // Non-blocking: a FIFO in the token file's place must not hold the start.
    const file_descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        throw std::invalid_argument(file + " cannot be read: " + std::strerror(errno));
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::invalid_argument(file + " is not a regular file");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::invalid_argument(file + " is open to users other than its owner (mode " + mode +
                                    "); make it private with chmod 600");
    }
    // One byte past the longest token tells a line that is too long.
    std::string line(max_token_bytes + 1, '\0');
    size_t read_bytes = 0;
    while (read_bytes < line.size() && line.find('\n') >= read_bytes) {
        const ssize_t got = read(fd.get(), &line[read_bytes], line.size() - read_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::invalid_argument(file + " cannot be read: " + std::strerror(errno));
        if (got == 0) break;
        read_bytes += static_cast<size_t>(got);
    }
    if (read_bytes == 0) throw std::invalid_argument(file + " is empty");
    line.resize(std::min(read_bytes, line.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw std::invalid_argument(file + " holds no token on its first line");
    if (line.size() > max_token_bytes) {
        throw std::invalid_argument(file + ": the token on its first line is longer than " +
                                    std::to_string(max_token_bytes) + " bytes");
    }
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
        throw std::invalid_argument(
            file + ": the token may hold only visible ASCII characters, without spaces");
    }
    if (line.size() < min_token_bytes) {
        throw std::invalid_argument(file + ": the token is shorter than " +
                                    std::to_string(min_token_bytes) +
                                    " bytes; make a longer one, such as: head -c 32 "
                                    "/dev/urandom | base64");
    }
    return line;
}

}  // namespace

server_settings_t settings_from_environment() {
    server_settings_t settings;
    if (const char* timeout = non_empty_variable("VISTREL_REQUEST_TIMEOUT")) {
        settings.request_timeout = timeout_from(timeout);
    }
    if (const char* origins = non_empty_variable("VISTREL_ALLOWED_ORIGINS")) {
        settings.allowed_origins = origins_from(origins);
    }
    if (const char* path = non_empty_variable("VISTREL_TOKEN_FILE")) {
        settings.token = token_from_file(path);
    }
    if (const char* address = non_empty_variable("VISTREL_LISTEN")) {
        settings.listen_address = listen_address_from(address);
    }
    return settings;
}
