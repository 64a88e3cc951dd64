/*
 * Carries out the file_system interface with POSIX calls and builds the helpers for directory
 * syncs and whole-buffer transfers on top of it. posix_files keeps no data of its own, so one
 * process-wide object can serve its callers, and a failed call comes back as an error_code taken
 * from errno. The helpers take any file_system, so a substituted one sees their calls as well.
 * write_all and read_fully_at turn partial transfers into whole ones, while sync_directory_of
 * turns an error_code into an exception.
 */
#include "db/files/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace {

// Later calls may overwrite errno, so this must run straight after the failing one, before any
// clean-up.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code error_unless_zero(int rc) { return rc == 0 ? std::error_code() : last_error(); }

class posix_files : public file_system {
public:
    std::error_code kind_of(const std::string& path, file_kind& kind) override {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            // Only ENOENT counts as absent. Any other failure is returned with kind left as it
            // was, since what path names is then unknown.
            if (errno != ENOENT) return last_error();
            kind = file_kind::absent;
        } else {
            kind = S_ISREG(st.st_mode)   ? file_kind::regular
                   : S_ISDIR(st.st_mode) ? file_kind::directory
                                         : file_kind::other;
        }
        return {};
    }

    std::error_code create_new(const std::string& path, int& fd) override {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return last_error();
        // Whatever the umask: the entries are the owner's alone.
        if (::fchmod(fd, 0600) != 0) {
            // Saved first, because close and unlink may set errno themselves. O_EXCL means the
            // file was created by this call and was not there before, so it is this call's to
            // remove.
            const std::error_code error = last_error();
            ::close(fd);
            ::unlink(path.c_str());
            return error;
        }
        return {};
    }

    std::error_code open_directory(const std::string& path, int& fd) override {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? last_error() : std::error_code();
    }

    std::error_code write(int fd, const char* data, size_t size, size_t& written) override {
        const ssize_t rc = retry_on_eintr([&] { return ::write(fd, data, size); });
        if (rc < 0) return last_error();
        // May be fewer than size; write_all goes on from there. The cast comes after the sign
        // test, as -1 would turn into a huge count.
        written = static_cast<size_t>(rc);
        return {};
    }

    std::error_code sync(int fd) override { return error_unless_zero(::fsync(fd)); }

    std::error_code sync_data(int fd) override { return error_unless_zero(::fdatasync(fd)); }

    // Not retried on EINTR: Linux has closed the descriptor by then.
    std::error_code close(int fd) override { return error_unless_zero(::close(fd)); }

    std::error_code rename(const std::string& from, const std::string& to) override {
        return error_unless_zero(::rename(from.c_str(), to.c_str()));
    }

    std::error_code unlink(const std::string& path) override {
        return error_unless_zero(::unlink(path.c_str()));
    }

    std::error_code open_for_reading(const std::string& path, int& fd) override {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? last_error() : std::error_code();
    }

    std::error_code open_for_appending(const std::string& path, int& fd) override {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? last_error() : std::error_code();
    }

    std::error_code read(int fd, char* data, size_t size, size_t& got) override {
        const ssize_t rc = retry_on_eintr([&] { return ::read(fd, data, size); });
        if (rc < 0) return last_error();
        got = static_cast<size_t>(rc);
        return {};
    }

    std::error_code read_at(int fd, uint64_t offset, char* data, size_t size,
                            size_t& got) override {
        const ssize_t rc =
            retry_on_eintr([&] { return ::pread(fd, data, size, static_cast<off_t>(offset)); });
        if (rc < 0) return last_error();
        got = static_cast<size_t>(rc);
        return {};
    }

    std::error_code size_of(int fd, size_t& size, bool& regular) override {
        struct stat st;
        if (::fstat(fd, &st) != 0) return last_error();
        size = static_cast<size_t>(st.st_size);
        regular = S_ISREG(st.st_mode);
        return {};
    }

    std::error_code truncate(int fd, size_t size) override {
        return error_unless_zero(
            retry_on_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }));
    }
};

}  // namespace

file_system& posix_file_system() {
    static posix_files files;
    return files;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void sync_directory_of(file_system& files, const std::string& path) {
    const std::string dir = directory_of(path);
    int fd;
    if (const std::error_code error = files.open_directory(dir, fd)) {
        throw std::system_error(error, "Unable to open directory " + dir);
    }
    // The result is kept until fd is closed, so that a failed sync does not leak the descriptor
    // when it throws.
    const std::error_code synced = files.sync(fd);
    files.close(fd);
    if (synced) throw std::system_error(synced, "Unable to sync directory " + dir);
}

// Each pass moves data past what was taken: of 10 bytes, a write of 4 leaves 6 to offer from data
// + 4. The loop relies on a successful write reporting at least one byte. A size of 0 makes no
// call and succeeds.
std::error_code write_all(file_system& files, int fd, const char* data, size_t left) {
    while (left > 0) {
        size_t written = 0;
        if (const std::error_code error = files.write(fd, data, left, written)) return error;
        data += written;
        left -= written;
    }
    return {};
}

std::error_code read_fully_at(file_system& files, int fd, uint64_t offset, char* data, size_t size,
                              size_t& got) {
    got = 0;
    while (got < size) {
        size_t part = 0;
        if (const std::error_code error =
                files.read_at(fd, offset + got, data + got, size - got, part))
            return error;
        // The end of the file is no error: the caller sees it as got being less than size. After
        // an error, got counts what was read before it.
        if (part == 0) break;
        got += part;
    }
    return {};
}
