// Debug allocator: every block handed out is recorded with the source file,
// line and size given, until it is given back.  Giving back a block that was
// never handed out (or twice) is a bug in the caller: the process aborts with
// a message rather than corrupting the heap.
//
// Small blocks come from the C heap and are filled with 0xDD when given
// back, so that stale pointers see garbage, not old data.  Large blocks
// (kLargeBlock and up, such as whole VPD file images) are regions of their
// own, kept when given back for the next large block, whose pages then need
// no faulting in again.  A kept region below 2 MiB is filled like a small
// block; a larger one is moved, pages and all, to new addresses, so that a
// stale pointer faults at once and nobody waits for megabytes of fill.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavnmemdebug.h"
#include "fault_points.h"
#include "xplat_internal.h"

namespace {

constexpr unsigned char kFreedFill = 0xDD;
constexpr size_t kLargeBlock = 64 * 1024;
constexpr size_t kHugePage = 2u * 1024 * 1024;  // regions this large are aligned to it
// A region given back is filled like a small block below this size, where
// the fill costs less than the move.
constexpr size_t kMovedFrom = kHugePage;
// At most this many regions, of at most this many bytes together, wait for reuse.
constexpr size_t kKeptRegions = 4;
constexpr size_t kKeptBytes = 64u * 1024 * 1024;

struct Region {
    void *base = nullptr;
    size_t capacity = 0;  // 0: not a region, the block is from the C heap
};

struct BlockInfo {
    std::string file;
    int32_t line = 0;
    size_t size = 0;
    Region region;
    size_t written = SIZE_MAX;  // the bytes from here on were not written
};

struct BlockTable {
    std::mutex mutex;
    std::unordered_map<void *, BlockInfo> blocks;
    std::vector<Region> kept;  // regions given back, oldest first
};

BlockTable &block_table() {
    static BlockTable *t = new BlockTable;  // never destroyed: used until exit
    return *t;
}

const char *base_name(const char *file) {
    if (file == nullptr) return nullptr;
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

size_t page_bytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

size_t capacity_for(size_t size) {
    return round_up(size, size >= kHugePage ? kHugePage : page_bytes());
}

// Fresh address space for a region of `capacity` bytes, aligned to 2 MiB for
// the large ones (their pages then move by whole page tables); `prot` for
// its pages.  Null when none is to be had.
void *map_aligned(size_t capacity, int prot) {
    size_t align = capacity >= kHugePage ? kHugePage : page_bytes();
    size_t span = capacity + (align > page_bytes() ? align : 0);
    void *p = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto at = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = round_up(at, align);
    if (start > at) munmap(p, start - at);
    if (at + span > start + capacity) munmap(reinterpret_cast<void *>(start + capacity), at + span - start - capacity);
    return reinterpret_cast<void *>(start);
}

Region new_region(size_t size) {
    Region r;
    r.capacity = capacity_for(size);
    r.base = map_aligned(r.capacity, PROT_READ | PROT_WRITE);
    if (r.base == nullptr) return Region{};
    if (r.capacity >= kHugePage) madvise(r.base, r.capacity, MADV_HUGEPAGE);
    return r;
}

// Moves the pages of `count` bytes at `from` to `to` (whose old mapping
// goes); `from` is left unmapped.
bool move_pages(void *from, size_t count, void *to) {
    return mremap(from, count, count, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

// Moves the region to new addresses; its old addresses are unmapped.
bool move_away(Region &r) {
    void *to = map_aligned(r.capacity, PROT_NONE);
    if (to == nullptr) return false;
    if (!move_pages(r.base, r.capacity, to)) {
        munmap(to, r.capacity);
        return false;
    }
    r.base = to;
    return true;
}

// A kept region fit for `size` bytes (not one far larger), taken out of the
// table; or a new one.  Called with the table locked.
Region take_region(BlockTable &t, size_t size) {
    size_t capacity = capacity_for(size);
    for (auto it = t.kept.begin(); it != t.kept.end(); ++it) {
        if (it->capacity >= capacity && it->capacity <= 2 * capacity) {
            Region r = *it;
            t.kept.erase(it);
            return r;
        }
    }
    return new_region(size);
}

// Keeps a region given back, moved away from the addresses it had; the
// oldest kept regions go once there are too many.  Called with the table
// locked.
// A region filled when it is kept holds nothing but fill and zeros when it
// is handed out again, so only the bytes written since need the fill.
void keep_region(BlockTable &t, Region r, size_t written) {
    if (r.capacity < kMovedFrom) {
        std::memset(r.base, kFreedFill, written < r.capacity ? written : r.capacity);
    } else if (!move_away(r)) {
        munmap(r.base, r.capacity);
        return;
    }
    t.kept.push_back(r);
    size_t bytes = 0;
    for (const Region &k : t.kept) bytes += k.capacity;
    while (!t.kept.empty() && (t.kept.size() > kKeptRegions || bytes > kKeptBytes)) {
        bytes -= t.kept.front().capacity;
        munmap(t.kept.front().base, t.kept.front().capacity);
        t.kept.erase(t.kept.begin());
    }
}

}  // namespace

// A fault injected into "tavnmemdebug_malloc" makes it return null; "@file"
// matches the source file name or its last component.
extern "C" XPLAT_API void *tavnmemdebug_malloc(size_t size, const char *file, int32_t line) {
    int32_t rc = 0;
    const char *names[2] = {file, base_name(file)};
    if (xplat::fault_hit_files("tavnmemdebug_malloc", names, 2, &rc)) return nullptr;
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Region region;
    void *block = nullptr;
    if (size >= kLargeBlock) {
        region = take_region(t, size);
        block = region.base;
    } else {
        block = std::malloc(size == 0 ? 1 : size);
    }
    if (block == nullptr) return nullptr;
    t.blocks[block] = BlockInfo{file != nullptr ? file : "?", line, size, region};
    return block;
}

extern "C" XPLAT_API void tavnmemdebug_free(void *block, const char *file, int32_t line) {
    if (block == nullptr) return;
    BlockTable &t = block_table();
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.blocks.find(block);
        if (it == t.blocks.end()) {
            std::fprintf(stderr, "tavnmemdebug_free: %p was not handed out (or was freed twice), "
                                 "given back at %s:%d\n",
                         block, file != nullptr ? file : "?", static_cast<int>(line));
            std::abort();
        }
        size = it->second.size;
        Region region = it->second.region;
        size_t written = it->second.written;
        t.blocks.erase(it);
        if (region.capacity != 0) {
            keep_region(t, region, written);  // stale pointers now fault or see fill
            return;
        }
    }
    std::memset(block, kFreedFill, size);  // stale pointers see garbage, not old data
    std::free(block);
}

extern "C" XPLAT_API void tavnmemdebug_unwritten(void *block, size_t from) {
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.blocks.find(block);
    if (it != t.blocks.end() && from < it->second.written) it->second.written = from;
}

extern "C" XPLAT_API int tavnmemdebug_swap(void **a, void **b) {
    if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr || *a == *b) return 1;
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto ia = t.blocks.find(*a);
    auto ib = t.blocks.find(*b);
    if (ia == t.blocks.end() || ib == t.blocks.end() || ia->second.size != ib->second.size) return 1;
    // The records stay with the pointers; the memory changes hands, and what
    // is known of its bytes goes with it.
    std::swap(ia->second.file, ib->second.file);
    std::swap(ia->second.line, ib->second.line);
    std::swap(*a, *b);
    return 0;
}

extern "C" XPLAT_API size_t tavnmemdebug_outstanding(void) {
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.blocks.size();
}

extern "C" XPLAT_API void tavnmemdebug_report(void *out) {
    FILE *stream = out != nullptr ? static_cast<FILE *>(out) : stderr;
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto &[block, info] : t.blocks) {
        std::fprintf(stream, "outstanding block %p: %zu bytes from %s:%d\n", block, info.size,
                     info.file.c_str(), static_cast<int>(info.line));
    }
}
