/*
 * Owns one open descriptor and offers a reusable aligned buffer. The constructor opens the file
 * and a failure shows up in ok(); either close() or the destructor releases the descriptor. The
 * whole-buffer read and write share one loop that moves the file position, while the positioned
 * write leaves it alone.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace bench {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
}  // namespace

PosixFile::PosixFile(const std::string &path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}

PosixFile::~PosixFile() {
    if (fd_ >= 0) ::close(fd_);
}

off_t PosixFile::size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
}

namespace {

// Calls `step` (read or write) until `length` bytes have gone through.
template <class Byte, class Step>
bool transfer_all(Byte *at, std::size_t length, Step step) {
    while (length > 0) {
        ssize_t n = step(at, length);
        if (n < 0 && errno == EINTR) continue;
        // Zero stops the loop too: for a read it means end of file, so a file shorter than
        // `length` gives false with the buffer partly filled.
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool PosixFile::read_all(void *buffer, std::size_t length) {
    return transfer_all(static_cast<uint8_t *>(buffer), length,
                        [this](uint8_t *at, std::size_t n) { return ::read(fd_, at, n); });
}

bool PosixFile::write_all(const void *bytes, std::size_t length) {
    return transfer_all(static_cast<const uint8_t *>(bytes), length,
                        [this](const uint8_t *at, std::size_t n) { return ::write(fd_, at, n); });
}

bool PosixFile::write_at(const void *bytes, std::size_t length, off_t offset) {
    return ::pwrite(fd_, bytes, length, offset) == static_cast<ssize_t>(length);
}

bool PosixFile::sync() { return ::fsync(fd_) == 0; }

bool PosixFile::sync_data() { return ::fdatasync(fd_) == 0; }

bool PosixFile::close() {
    // The member becomes -1 before the system call, so the destructor cannot close the same number
    // again; a second close() returns false.
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
}

bool sync_directory(const std::string &dir) {
    PosixFile d(dir, O_RDONLY | O_DIRECTORY);
    return d.ok() && d.sync();
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

uint8_t *AlignedBuffer::reserve(std::size_t length) {
    if (length <= capacity_ && data_ != nullptr) return data_;
    // A large buffer lies on huge pages where the system grants them, as the
    // library's large blocks do: fewer page-table walks for the copy.
    const std::size_t align = length >= kHugePage ? kHugePage : kPage;
    // Rounds up to a multiple of the alignment: 5000 bytes become 8192, 3 MiB become 4 MiB, and 0
    // still gets one page through the max.
    std::size_t rounded = std::max(align, (length + align - 1) / align * align);
    // The old contents are not carried over, and pointers from earlier calls end here.
    std::free(data_);
    data_ = static_cast<uint8_t *>(std::aligned_alloc(align, rounded));
    capacity_ = data_ != nullptr ? rounded : 0;
    if (data_ != nullptr && align == kHugePage) madvise(data_, rounded, MADV_HUGEPAGE);
    return data_;
}

}  // namespace bench
