// The file-system calls the file pair makes, behind one interface, so that a
// test can make any of them fail (see file_system_wrapper).
//
// Each call mirrors one POSIX call and reports failure as the errno it would
// have set, in std::generic_category(); a default-constructed error_code
// means success.
#ifndef VISTREL_DB_FILE_SYSTEM_H_
#define VISTREL_DB_FILE_SYSTEM_H_

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

enum class file_kind { absent, regular, other };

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
              created with mode 0644; fails if anything exists at path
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
    virtual std::error_code close(int fd) = 0;
    /*!
        ensures
            - fd is closed even when an error is reported
    !*/

    virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
    virtual std::error_code unlink(const std::string& path) = 0;
};

file_system& posix_file_system();
/*!
    ensures
        - returns the process-wide file system that makes the POSIX calls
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
    std::error_code close(int fd) override { return target_.close(fd); }
    std::error_code rename(const std::string& from, const std::string& to) override {
        return target_.rename(from, to);
    }
    std::error_code unlink(const std::string& path) override { return target_.unlink(path); }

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
