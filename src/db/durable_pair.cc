#include "db/durable_pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Removes the file this process created at path, without letting unlink()
// overwrite the errno being reported.
[[noreturn]] void remove_and_throw_errno(const std::string& what, const std::string& path) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    throw_errno(what, path);
}

// As remove_and_throw_errno, closing fd first.
[[noreturn]] void discard_and_throw_errno(int fd, const std::string& what,
                                          const std::string& path) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    remove_and_throw_errno(what, path);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Only regular files of the pair are ever renamed over, truncated or removed:
// a FIFO would block the service, and a device, socket or link in their place
// belongs to someone else.
void require_regular_or_absent(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno("Unable to inspect", path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("Unable to replace " + path +
                                 ": it is not a regular file, and it is left as it is");
    }
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_directory_of(const std::string& path) {
    const std::string dir = directory_of(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("Unable to open directory", dir);
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw_errno("Unable to sync directory", dir);
}

// path must not exist: whatever appeared there since it was checked is not
// ours to overwrite. On failure nothing is left at path.
void write_synced(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("Unable to open for writing:", path);
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) discard_and_throw_errno(fd, "Unable to write", path);
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::fsync(fd) != 0) discard_and_throw_errno(fd, "Unable to sync", path);
    if (::close(fd) != 0) remove_and_throw_errno("Unable to close", path);
}

void rename_or_throw(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw_errno("Unable to rename " + from + " to", to);
}

void remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("Unable to remove", path);
}

}  // namespace

void recover_pair(const std::string& first, const std::string& second) {
    for (const std::string& temporary : {first + ".next", second + ".part", second + ".next"}) {
        require_regular_or_absent(temporary);
    }
    if (exists(second + ".next")) {
        require_regular_or_absent(first);
        require_regular_or_absent(second);
        if (exists(first + ".next")) rename_or_throw(first + ".next", first);
        rename_or_throw(second + ".next", second);
        sync_directory_of(second);
    } else {
        remove_if_present(first + ".next");
        remove_if_present(second + ".part");
    }
}

void replace_pair(const std::string& first, const std::string& first_bytes,
                  const std::string& second, const std::string& second_bytes) {
    recover_pair(first, second);
    // Something in the way would only be found by the renames after the
    // commit point, with the first file already replaced.
    require_regular_or_absent(first);
    require_regular_or_absent(second);
    std::vector<std::string> written;
    try {
        for (const auto& [path, bytes] : {std::pair{first + ".next", &first_bytes},
                                          std::pair{second + ".part", &second_bytes}}) {
            write_synced(path, *bytes);
            written.push_back(path);
        }
    } catch (...) {
        for (const std::string& path : written) ::unlink(path.c_str());
        throw;
    }
    rename_or_throw(second + ".part", second + ".next");
    sync_directory_of(second);
    recover_pair(first, second);
}
