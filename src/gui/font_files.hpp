#pragma once
// The font files the atlas is built from, each mapped once for the run and shared by every font.

#include <cstddef>
#include <string>

namespace gui {

// A font file mapped once and kept for the run. The toolkit copies a file into every font that is not
// marked as owning its data (25 fonts: half a gigabyte for the CJK collection), so every font is
// marked as owning the shared bytes and the toolkit's frees of them are ignored. Mapped rather than
// read: the CJK collection is 20 MB of which a session touches a few tables and the glyphs it draws,
// and mapped pages are the page cache's, shared with every other program using the font.
struct Bytes {
    const unsigned char* ptr = nullptr;
    std::size_t len = 0;
    const unsigned char* data() const { return ptr; }
    std::size_t size() const { return len; }
};

// The mapped file at `path`; null when it cannot be read.
const Bytes* font_file(const std::string& path);

// The toolkit's allocator hooks, which leave the mapped files alone.
void* toolkit_alloc(std::size_t size, void*);
void toolkit_free(void* p, void*);

} // namespace gui
