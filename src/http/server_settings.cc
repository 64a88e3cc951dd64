/*
 * Builds the server's settings from environment variables, each overriding a default only when set
 * and not empty. The timeout, token file and listen address are checked before they are stored,
 * while the origins are only split. The first bad value throws std::invalid_argument, so a caller
 * gets complete settings or none. The token takes the longest path: one descriptor serves to check
 * the file's type and access rights and then to read its first line.
 */
#include "http/server_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {

// Treats a variable set to nothing like an unset one. The pointer refers to the environment
// itself; the callers below copy the text into a std::string at once.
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
    // strtod leaves end at the first character it did not use, so "abc" and "5s" both fail. It
    // also accepts "nan", which would slip past both range comparisons without isfinite.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400) {
        throw std::invalid_argument(problem);
    }
    // Rounded up so that a tiny timeout does not become zero: 0.0001 seconds gives 1 millisecond.
    const auto milliseconds = static_cast<long long>(std::ceil(seconds * 1000));
    return std::chrono::milliseconds(milliseconds);
}

std::vector<std::string> origins_from(const std::string& text) {
    std::vector<std::string> origins;
    std::string::size_type start = 0;
    // Runs of separators collapse: "a, b,,c" gives three origins and no empty one.
    while ((start = text.find_first_not_of(", \t\n", start)) != std::string::npos) {
        const auto end = text.find_first_of(", \t\n", start);
        // After the last origin end is npos: substr clamps the length to what is left, and the
        // next search, starting at npos, ends the loop.
        origins.push_back(text.substr(start, end - start));
        start = end;
    }
    return origins;
}

// Owns a descriptor and closes it on every way out of a scope, exceptions included. A negative
// value from a failed call is held but not closed, so users test get() first. Copies are deleted
// because two owners would close the same number twice.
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
    // The port stays 0, so the kernel picks a free one and the probe cannot clash with a port in
    // use.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    // Only EADDRNOTAVAIL rejects the address. If no socket can be made, or bind fails for another
    // reason, the probe says nothing about the address and the text is accepted.
    if (probe.get() >= 0 &&
        bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 &&
        errno == EADDRNOTAVAIL) {
        throw std::invalid_argument("VISTREL_LISTEN: " + text +
                                    " is not an address of this machine");
    }
    return text;
}

// Whether the file's POSIX ACL lets anyone read or write it besides its owner
// and this process's user; nullopt when it has none. With an ACL the mode's
// group bits are the ACL's mask, not the group's access: systemd hands a
// credential to a service that runs as another user by such an ACL.
std::optional<bool> acl_opens_to_others(int fd) {
    // A version, then entries of a tag, permissions and an id, little-endian.
    constexpr uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10,
                       other = 0x20;
    std::array<unsigned char, 4096> acl{};
    const ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
    if (size < 0) {
        // Without an ACL, or on a file system that keeps none, the caller falls back on the mode
        // bits. Any other failure, such as ERANGE for an attribute larger than the buffer, counts
        // as open.
        if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
        return true;
    }
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(acl[at] | acl[at + 1] << 8); };
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    };
    const auto entries = static_cast<size_t>(size);
    // Four bytes of version, then eight per entry: five entries make 4 + 5 * 8 = 44 bytes.
    // Anything else counts as open, and the check keeps the reads below inside the attribute.
    if (entries < 4 || (entries - 4) % 8 != 0 || u32(0) != 2) return true;
    // Found in a pass of its own, since the mask may follow entries it limits. With no mask entry,
    // 7 leaves all three permission bits in force.
    uint16_t allowed_by_mask = 7;
    for (size_t at = 4; at < entries; at += 8) {
        if (u16(at) == mask) allowed_by_mask = u16(at + 2);
    }
    for (size_t at = 4; at < entries; at += 8) {
        const uint16_t tag = u16(at);
        const uint16_t permissions = u16(at + 2);
        const bool masked_grant = (permissions & allowed_by_mask) != 0;
        // The mask limits named users and all groups but not other, whose permissions are tested
        // as they stand. A named user with read (4) under a mask of 4 opens the file, unless it is
        // this process's effective user; under a mask of 0 it gets nothing. An unknown tag counts
        // as open.
        if ((tag == user && u32(at + 4) != geteuid() && masked_grant) ||
            ((tag == group_obj || tag == group) && masked_grant) ||
            (tag == other && permissions != 0) ||
            (tag != user_obj && tag != user && tag != group_obj && tag != group && tag != mask &&
             tag != other)) {
            return true;
        }
    }
    return false;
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
    // Asked of the descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::invalid_argument(file + " is not a regular file");
    }
    const std::optional<bool> acl_open = acl_opens_to_others(fd.get());
    // An ACL, where there is one, decides alone. Without one, mode 0640 is refused for its group
    // bit and 0600 passes.
    if (acl_open ? *acl_open : (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::invalid_argument(file + " is open to users other than its owner (mode " + mode +
                                    "); make it private with chmod 600");
    }
    // One byte past the longest token tells a line that is too long.
    std::string line(max_token_bytes + 1, '\0');
    size_t read_bytes = 0;
    // Goes on while the first newline is not among the bytes read; the unread rest is still NULs.
    // After "abc\n", find gives 3 and read_bytes is 4, so the loop ends.
    while (read_bytes < line.size() && line.find('\n') >= read_bytes) {
        const ssize_t got = read(fd.get(), &line[read_bytes], line.size() - read_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::invalid_argument(file + " cannot be read: " + std::strerror(errno));
        if (got == 0) break;
        read_bytes += static_cast<size_t>(got);
    }
    if (read_bytes == 0) throw std::invalid_argument(file + " is empty");
    // With no newline find gives npos, and min keeps all that was read.
    line.resize(std::min(read_bytes, line.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw std::invalid_argument(file + " holds no token on its first line");
    if (line.size() > max_token_bytes) {
        throw std::invalid_argument(file + ": the token on its first line is longer than " +
                                    std::to_string(max_token_bytes) + " bytes");
    }
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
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
