#include "db/files/durable_pair.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void throw_error(std::error_code error, const std::string& what,
                              const std::string& path) {
    throw std::system_error(error, what + " " + path);
}

void throw_if_error(std::error_code error, const std::string& what, const std::string& path) {
    if (error) throw_error(error, what, path);
}

// Removes the file this process created at path and reports error, the
// failure that makes it useless.
[[noreturn]] void remove_and_throw(file_system& files, std::error_code error,
                                   const std::string& what, const std::string& path) {
    files.unlink(path);
    throw_error(error, what, path);
}

// As remove_and_throw, closing fd first.
[[noreturn]] void discard_and_throw(file_system& files, int fd, std::error_code error,
                                    const std::string& what, const std::string& path) {
    files.close(fd);
    remove_and_throw(files, error, what, path);
}

file_kind kind_of(file_system& files, const std::string& path) {
    file_kind kind;
    throw_if_error(files.kind_of(path, kind), "Unable to inspect", path);
    return kind;
}

bool exists(file_system& files, const std::string& path) {
    file_kind kind;
    return !files.kind_of(path, kind) && kind != file_kind::absent;
}

// Only regular files of the pair are ever renamed over, truncated or removed:
// a FIFO would block the service, and a device, socket or link in their place
// belongs to someone else.
void require_regular_or_absent(file_system& files, const std::string& path) {
    const file_kind kind = kind_of(files, path);
    if (kind == file_kind::other || kind == file_kind::directory) {
        throw std::runtime_error("Unable to replace " + path +
                                 ": it is not a regular file, and it is left as it is");
    }
}

// path must not exist: whatever appeared there since it was checked is not
// ours to overwrite. On failure, the writer's own included, nothing is left
// at path.
void write_synced(file_system& files, const std::string& path, const file_writer_t& write) {
    int fd;
    throw_if_error(files.create_new(path, fd), "Unable to open for writing:", path);
    const byte_sink_t sink = [&files, fd, &path](const char* data, size_t left) {
        while (left > 0) {
            size_t written = 0;
            throw_if_error(files.write(fd, data, left, written), "Unable to write", path);
            data += written;
            left -= written;
        }
    };
    try {
        write(sink);
    } catch (...) {
        files.close(fd);
        files.unlink(path);
        throw;
    }
    if (const std::error_code error = files.sync(fd))
        discard_and_throw(files, fd, error, "Unable to sync", path);
    if (const std::error_code error = files.close(fd))
        remove_and_throw(files, error, "Unable to close", path);
}

void rename_or_throw(file_system& files, const std::string& from, const std::string& to) {
    throw_if_error(files.rename(from, to), "Unable to rename " + from + " to", to);
}

void remove_if_present(file_system& files, const std::string& path) {
    const std::error_code error = files.unlink(path);
    if (error != std::errc::no_such_file_or_directory)
        throw_if_error(error, "Unable to remove", path);
}

// Withdraws a replacement whose first file is not replaced yet, committed or
// not, and reports whether it is withdrawn. second.next goes before
// first.next: second.next alone means that first is already replaced. If
// second.next stays, so does first.next, for a later recovery to finish.
bool withdraw(file_system& files, const std::string& first, const std::string& second) {
    files.unlink(second + ".part");
    const std::error_code error = files.unlink(second + ".next");
    if (error && error != std::errc::no_such_file_or_directory) return false;
    files.unlink(first + ".next");
    return true;
}

}  // namespace

void recover_pair(const std::string& first, const std::string& second, file_system& files) {
    for (const std::string& temporary : {first + ".next", second + ".part", second + ".next"}) {
        require_regular_or_absent(files, temporary);
    }
    if (exists(files, second + ".next")) {
        require_regular_or_absent(files, first);
        require_regular_or_absent(files, second);
        if (exists(files, first + ".next")) {
            try {
                rename_or_throw(files, first + ".next", first);
            } catch (const std::system_error&) {
                // A first file that cannot be replaced must not refuse every
                // later load: the old pair is still whole.
                if (withdraw(files, first, second)) return;
                throw;
            }
        }
        rename_or_throw(files, second + ".next", second);
        sync_directory_of(files, second);
    } else {
        remove_if_present(files, first + ".next");
        remove_if_present(files, second + ".part");
    }
}

void replace_pair(const std::string& first, const std::string& first_bytes,
                  const std::string& second, const std::string& second_bytes, file_system& files) {
    const auto bytes_of = [](const std::string& bytes) -> file_writer_t {
        return [&bytes](const byte_sink_t& sink) { sink(bytes.data(), bytes.size()); };
    };
    replace_pair(first, bytes_of(first_bytes), second, bytes_of(second_bytes), files);
}

void replace_pair(const std::string& first, const file_writer_t& write_first,
                  const std::string& second, const file_writer_t& write_second,
                  file_system& files) {
    recover_pair(first, second, files);
    // Something in the way would only be found by the renames after the
    // commit point, with the first file already replaced.
    require_regular_or_absent(files, first);
    require_regular_or_absent(files, second);
    std::vector<std::string> written;
    try {
        for (const auto& [path, write] : {std::pair{first + ".next", &write_first},
                                          std::pair{second + ".part", &write_second}}) {
            write_synced(files, path, *write);
            written.push_back(path);
        }
    } catch (...) {
        for (const std::string& path : written) files.unlink(path);
        throw;
    }
    try {
        rename_or_throw(files, second + ".part", second + ".next");
        sync_directory_of(files, second);
        // Checked again, as late as can be, for whatever appeared since.
        require_regular_or_absent(files, first);
        require_regular_or_absent(files, second);
        rename_or_throw(files, first + ".next", first);
    } catch (...) {
        withdraw(files, first, second);
        throw;
    }
    rename_or_throw(files, second + ".next", second);
    sync_directory_of(files, second);
}
