#include "db/durable_pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Closes fd without letting close() overwrite the errno being reported.
[[noreturn]] void close_and_throw_errno(int fd, const std::string& what, const std::string& path) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno(what, path);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

void write_synced(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("Unable to open for writing:", path);
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) close_and_throw_errno(fd, "Unable to write", path);
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::fsync(fd) != 0) close_and_throw_errno(fd, "Unable to sync", path);
    if (::close(fd) != 0) throw_errno("Unable to close", path);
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
    if (exists(second + ".next")) {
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
    // A directory in the way would only be found by the renames after the
    // commit point, with the first file already replaced.
    for (const std::string* target : {&first, &second}) {
        if (is_directory(*target)) {
            errno = EISDIR;
            throw_errno("Unable to replace", *target);
        }
    }
    try {
        write_synced(first + ".next", first_bytes);
        write_synced(second + ".part", second_bytes);
    } catch (...) {
        ::unlink((first + ".next").c_str());
        ::unlink((second + ".part").c_str());
        throw;
    }
    rename_or_throw(second + ".part", second + ".next");
    sync_directory_of(second);
    recover_pair(first, second);
}
