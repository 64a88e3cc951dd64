// The file-system calls of the data's whole life (the file pair written and
// read, the journal appended, read and reset) behind one interface, so that a
// test can make any of them fail (see file_system_wrapper) or lose what was
// not synced.
//
// Each call mirrors one POSIX call and reports failure as the errno it would
// have set, in std::generic_category(); a default-constructed error_code
// means success.
#ifndef VISTREL_DB_FILE_SYSTEM_H_
#define VISTREL_DB_FILE_SYSTEM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

// other: neither a regular file nor a directory (a symbolic link is other).
enum class file_kind { absent, regular, directory, other };

class file_system {
public:
    virtual ~file_system() = default;

    virtual std::error_code kind_of(const std::string& path, file_kind& kind) = 0;
    /*!
        ensures
            - kind is what path names, without following a symbolic link
              (a link is other); a missing path is absent, not an error
    !*/

    virtual std::error_code create_new(const std::string& path, int& fd) = 0;
    /*!
        ensures
            - fd is open for writing on a new, empty regular file at path,
              with mode 0600 whatever the umask (readable by its owner only);
              fails if anything exists at path
    !*/

    virtual std::error_code open_directory(const std::string& path, int& fd) = 0;
    /*!
        ensures
            - fd is open on the directory path, for sync() and close()
    !*/

    virtual std::error_code write(int fd, const char* data, size_t size, size_t& written) = 0;
    /*!
        requires
            - size > 0
        ensures
            - written bytes (1 to size) of data were written to fd
    !*/

    virtual std::error_code sync(int fd) = 0;
    virtual std::error_code sync_data(int fd) = 0;
    /*!
        ensures
            - fd's bytes and its size are on disk (fdatasync: other metadata,
              such as its times, may not be)
    !*/
    virtual std::error_code close(int fd) = 0;
    /*!
        ensures
            - fd is closed even when an error is reported
    !*/

    virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
    virtual std::error_code unlink(const std::string& path) = 0;

    virtual std::error_code open_for_reading(const std::string& path, int& fd) = 0;
    /*!
        ensures
            - fd is open for reading on path, without blocking (a FIFO does
              not wait for a writer) and without following a symbolic link
              (ELOOP)
    !*/

    virtual std::error_code open_for_appending(const std::string& path, int& fd) = 0;
    /*!
        ensures
            - fd is open for writing at the end of the existing regular file
              path; a symbolic link is not followed (ELOOP)
    !*/

    virtual std::error_code read(int fd, char* data, size_t size, size_t& got) = 0;
    /*!
        requires
            - size > 0
        ensures
            - got bytes (0 at the end of the file) were read into data
    !*/

    virtual std::error_code read_at(int fd, uint64_t offset, char* data, size_t size,
                                    size_t& got) = 0;
    /*!
        requires
            - size > 0
        ensures
            - got bytes (0 at the end of the file) were read into data from
              offset; the position read() goes on from is unchanged
    !*/

    virtual std::error_code size_of(int fd, size_t& size, bool& regular) = 0;
    /*!
        ensures
            - size is the length of what fd is open on; regular tells whether
              that is a regular file
    !*/

    virtual std::error_code truncate(int fd, size_t size) = 0;
    /*!
        ensures
            - the file fd is open on ends after size bytes
    !*/
};

file_system& posix_file_system();
/*!
    ensures
        - returns the process-wide file system that makes the POSIX calls
!*/

std::string directory_of(const std::string& path);
/*!
    ensures
        - returns the directory that holds path: "." for a bare name, "/" for
          a name directly under the root
!*/

void sync_directory_of(file_system& files, const std::string& path);
/*!
    ensures
        - the directory that holds path is synced, so that a rename or a new
          name in it survives a power loss
    throws
        - std::system_error "Unable to open directory <dir>" or "Unable to
          sync directory <dir>"
!*/

std::error_code write_all(file_system& files, int fd, const char* data, size_t size);
/*!
    ensures
        - all size bytes of data were written to fd (files.write() called as
          often as it takes); else returns the first error
!*/

std::error_code read_fully_at(file_system& files, int fd, uint64_t offset, char* data, size_t size,
                              size_t& got);
/*!
    ensures
        - got bytes were read into data from offset: size, or fewer only at
          the end of the file; else returns the first error
!*/

// Forwards every call to another file system; a test overrides the calls it
// wants to fail.
class file_system_wrapper : public file_system {
public:
    explicit file_system_wrapper(file_system& target) : target_(target) {}

    std::error_code kind_of(const std::string& path, file_kind& kind) override {
        return target_.kind_of(path, kind);
    }
    std::error_code create_new(const std::string& path, int& fd) override {
        return target_.create_new(path, fd);
    }
    std::error_code open_directory(const std::string& path, int& fd) override {
        return target_.open_directory(path, fd);
    }
    std::error_code write(int fd, const char* data, size_t size, size_t& written) override {
        return target_.write(fd, data, size, written);
    }
    std::error_code sync(int fd) override { return target_.sync(fd); }
    std::error_code sync_data(int fd) override { return target_.sync_data(fd); }
    std::error_code close(int fd) override { return target_.close(fd); }
    std::error_code rename(const std::string& from, const std::string& to) override {
        return target_.rename(from, to);
    }
    std::error_code unlink(const std::string& path) override { return target_.unlink(path); }
    std::error_code open_for_reading(const std::string& path, int& fd) override {
        return target_.open_for_reading(path, fd);
    }
    std::error_code open_for_appending(const std::string& path, int& fd) override {
        return target_.open_for_appending(path, fd);
    }
    std::error_code read(int fd, char* data, size_t size, size_t& got) override {
        return target_.read(fd, data, size, got);
    }
    std::error_code read_at(int fd, uint64_t offset, char* data, size_t size,
                            size_t& got) override {
        return target_.read_at(fd, offset, data, size, got);
    }
    std::error_code size_of(int fd, size_t& size, bool& regular) override {
        return target_.size_of(fd, size, regular);
    }
    std::error_code truncate(int fd, size_t size) override { return target_.truncate(fd, size); }

private:
    file_system& target_;
};

template <typename Call>
auto retry_on_eintr(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}
/*!
    requires
        - call() makes one system call and returns its result: negative with
          errno set on failure
    ensures
        - returns the result of the first call() that did not fail with EINTR
!*/

#endif  // VISTREL_DB_FILE_SYSTEM_H_
