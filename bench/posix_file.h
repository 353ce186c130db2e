// A file descriptor for the floors and the store: the plain system calls,
// closed on every path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class PosixFile {
public:
    PosixFile(const std::string &path, int flags);
    ~PosixFile();
    PosixFile(const PosixFile &) = delete;
    PosixFile &operator=(const PosixFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The file's size, or -1.
    off_t size() const;
    bool read_all(void *buffer, std::size_t length);
    bool write_all(const void *bytes, std::size_t length);
    bool write_at(const void *bytes, std::size_t length, off_t offset);
    bool sync();       // data and metadata (fsync)
    bool sync_data();  // what reading the data back needs (fdatasync)
    bool close();

private:
    int fd_;
};

// Makes the directory's entries durable (a rename or a new file in it).
bool sync_directory(const std::string &dir);

// A page-aligned buffer that keeps its memory for the next use and grows
// when a longer one is asked for; from 2 MiB on it asks for huge pages.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    // At least `length` bytes, or null when there is no memory.
    uint8_t *reserve(std::size_t length);

private:
    uint8_t *data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace bench
