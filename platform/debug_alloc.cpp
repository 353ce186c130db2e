// Debug allocator: every block handed out is recorded with the source file,
// line and size given, until it is given back.  Giving back a block that was
// never handed out (or twice) is a bug in the caller: the process aborts with
// a message rather than corrupting the heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tavnmemdebug.h"
#include "xplat_faults.h"
#include "xplat_internal.h"

namespace {

constexpr unsigned char kFreedFill = 0xDD;

struct BlockInfo {
    std::string file;
    int32_t line = 0;
    size_t size = 0;
};

struct BlockTable {
    std::mutex mutex;
    std::unordered_map<void *, BlockInfo> blocks;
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

}  // namespace

// A fault injected into "tavnmemdebug_malloc" makes it return null; "@file"
// matches the source file name or its last component.
extern "C" XPLAT_API void *tavnmemdebug_malloc(size_t size, const char *file, int32_t line) {
    int32_t rc = 0;
    const char *names[2] = {file, base_name(file)};
    if (xplat::fault_hit_files("tavnmemdebug_malloc", names, 2, &rc)) return nullptr;
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    BlockTable &t = block_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.blocks[block] = BlockInfo{file != nullptr ? file : "?", line, size};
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
        t.blocks.erase(it);
    }
    std::memset(block, kFreedFill, size);  // stale pointers see garbage, not old data
    std::free(block);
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
