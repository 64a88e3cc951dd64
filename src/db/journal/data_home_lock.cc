#include "db/journal/data_home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "db/files/file_system.h"

namespace {

// The process id the lock file holds, or empty when it holds none.
std::string holder_of(int fd) {
    char text[32] = {};
    const ssize_t got = retry_on_eintr([&] { return ::pread(fd, text, sizeof text - 1, 0); });
    std::string holder;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) holder += text[i];
    return holder;
}

}  // namespace

data_home_lock::data_home_lock(const std::string& base) {
    const std::string path = base + ".lock";
    fd_ = retry_on_eintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Unable to open " + path);
    if (retry_on_eintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) {
        const int error = errno;
        const std::string holder = error == EWOULDBLOCK ? holder_of(fd_) : "";
        ::close(fd_);
        if (error != EWOULDBLOCK) {
            throw std::system_error(error, std::generic_category(), "Unable to lock " + path);
        }
        throw std::runtime_error("the data home " + base + " is in use by another service" +
                                 (holder.empty() ? "" : " (process " + holder + ")") +
                                 ", which holds " + path);
    }
    // The id is for the message above only: the lock is what counts, so a
    // failure to write it changes nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) {
        (void)!retry_on_eintr([&] { return ::pwrite(fd_, pid.data(), pid.size(), 0); });
    }
}

data_home_lock::~data_home_lock() { ::close(fd_); }
