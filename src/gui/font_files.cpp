#include "gui/font_files.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gui {
namespace {

struct FileCache {
    std::mutex mu; // the toolkit's free hook may run on any thread that frees toolkit memory
    std::map<std::string, std::unique_ptr<const Bytes>> by_path;
    std::unordered_set<const void*> kept;
};

FileCache& files() {
    static FileCache* c = new FileCache; // never destroyed: atlases may free into it at exit
    return *c;
}

} // namespace

void* toolkit_alloc(std::size_t size, void*) {
    return std::malloc(size);
}

void toolkit_free(void* p, void*) {
    if (!p) return;
    {
        FileCache& c = files();
        std::lock_guard lk(c.mu);
        if (c.kept.contains(p)) return;
    }
    std::free(p);
}

const Bytes* font_file(const std::string& path) {
    if (path.empty()) return nullptr;
    FileCache& c = files();
    {
        std::lock_guard lk(c.mu);
        if (auto it = c.by_path.find(path); it != c.by_path.end()) return it->second.get();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* at = MAP_FAILED;
    // Only a regular file has a fixed size to map. Package updates replace a font by renaming a new
    // file over it, which leaves the mapped one intact.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return nullptr;
    auto bytes = std::make_unique<Bytes>(
        Bytes{static_cast<const unsigned char*>(at), static_cast<std::size_t>(st.st_size)});
    std::lock_guard lk(c.mu);
    // Two threads may have mapped the same file; the first kept wins and the other mapping goes.
    if (auto it = c.by_path.find(path); it != c.by_path.end()) {
        ::munmap(at, static_cast<std::size_t>(st.st_size));
        return it->second.get();
    }
    const Bytes* kept = bytes.get();
    c.kept.insert(kept->data());
    c.by_path.emplace(path, std::move(bytes));
    return kept;
}

} // namespace gui
