// The remote picture: from the session's slot into a texture, and the pointer over it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <GL/gl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>

#include "gui/painters.hpp"
#include "gui/remote.hpp"
#include "util/log.hpp"

namespace gui {

namespace {

// Which pictures reached the texture, at debug level, for the tests that count them.
const std::shared_ptr<spdlog::logger>& picture_log() {
    static const auto log = util::logger("quillmaren::gui::present");
    return log;
}

class GlPictureGpu final : public PictureGpu {
public:
    std::optional<ImTextureID> create(const std::string&, const RgbaFrame& f) override {
        return gl_texture(f);
    }
    void update(ImTextureID id, const RgbaFrame& f, PixelBox box) override {
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(f.width));
        const std::size_t at = (std::size_t{box.y0} * f.width + box.x0) * 4;
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(box.x0), static_cast<GLint>(box.y0),
                        static_cast<GLsizei>(box.x1 - box.x0), static_cast<GLsizei>(box.y1 - box.y0), GL_RGBA,
                        GL_UNSIGNED_BYTE, f.rgba.data() + at);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }
    void release(ImTextureID id) override {
        auto tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
        glDeleteTextures(1, &tex);
    }
    std::uint32_t max_side() override {
        GLint n = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &n);
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }
};

} // namespace

std::unique_ptr<PictureGpu> gl_picture_gpu() {
    return std::make_unique<GlPictureGpu>();
}

bool uploadable(const RgbaFrame& f, std::uint32_t max_side) {
    if (f.width == 0 || f.height == 0 || f.width > max_side || f.height > max_side) return false;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{f.width}, std::uint64_t{f.height}, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes))
        return false;
    return bytes == f.rgba.size();
}

namespace {

// Whether n bytes differ, inline: a square's part of a row is short, and a call per square cost more
// than the comparing.
bool differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
#if defined(__SSE2__)
    std::size_t i = 0;
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
        acc = _mm_or_si128(acc, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF) return true;
    return i < n && std::memcmp(a + i, b + i, n - i) != 0;
#else
    return std::memcmp(a, b, n) != 0;
#endif
}

} // namespace

std::vector<PixelBox> changed_boxes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t w,
                                    std::uint32_t h, std::uint32_t tile, std::size_t most) {
    std::vector<PixelBox> boxes;
    if (w == 0 || h == 0 || tile == 0) return boxes;
    const std::size_t row = std::size_t{w} * 4;
    const std::uint32_t across = (w + tile - 1) / tile;
    std::vector<bool> dirty(across);
    // Boxes that reach the band above this one, so that a run of the same squares extends them.
    std::vector<std::size_t> open, still_open;
    for (std::uint32_t y0 = 0; y0 < h; y0 += tile) {
        const std::uint32_t y1 = std::min(h, y0 + tile);
        std::fill(dirty.begin(), dirty.end(), false);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* ra = a + y * row;
            const std::uint8_t* rb = b + y * row;
            if (std::memcmp(ra, rb, row) == 0) continue; // most rows are the same
            for (std::uint32_t t = 0; t < across; ++t) {
                if (dirty[t]) continue;
                const std::size_t at = std::size_t{t} * tile * 4;
                dirty[t] = differ(ra + at, rb + at, std::min<std::size_t>(std::size_t{tile} * 4, row - at));
            }
        }
        still_open.clear();
        for (std::uint32_t t = 0; t < across;) {
            if (!dirty[t]) {
                ++t;
                continue;
            }
            std::uint32_t end = t;
            while (end < across && dirty[end])
                ++end;
            const std::uint32_t x0 = t * tile, x1 = std::min(w, end * tile);
            auto same = std::find_if(open.begin(), open.end(),
                                     [&](std::size_t i) { return boxes[i].x0 == x0 && boxes[i].x1 == x1; });
            if (same != open.end()) {
                boxes[*same].y1 = y1;
                still_open.push_back(*same);
            } else {
                boxes.push_back(PixelBox{x0, y0, x1, y1});
                still_open.push_back(boxes.size() - 1);
            }
            t = end;
        }
        open.swap(still_open);
    }
    if (boxes.size() > most) {
        PixelBox all = boxes.front();
        for (const PixelBox& b : boxes)
            all = PixelBox{std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
                           std::max(all.y1, b.y1)};
        boxes.assign(1, all);
    }
    return boxes;
}

bool upload_picture(RemoteWin& w, const backend::SessionView& v, PictureGpu& gpu) {
    const std::uint64_t seen = v.frames ? v.frames->load() : 0;
    if (seen == w.frames_seen) return false;
    w.frames_seen = seen;
    std::optional<std::uint32_t> max_side;
    return v.frame.read([&](const std::optional<RgbaFrame>& f) {
        if (!f) return false;
        const std::pair size{f->width, f->height};
        const bool same_size = w.texture && w.tex_size == size && w.shown.size() == f->rgba.size();
        std::vector<PixelBox> boxes{PixelBox{0, 0, f->width, f->height}};
        if (same_size) {
            boxes = changed_boxes(f->rgba.data(), w.shown.data(), f->width, f->height);
            if (boxes.empty()) {
                picture_log()->debug("picture {} unchanged", seen);
                return false;
            }
        }
        if (!max_side) max_side = gpu.max_side();
        if (!uploadable(*f, *max_side)) return false; // the old texture stays
        if (same_size) {
            const std::size_t row = std::size_t{f->width} * 4;
            for (const PixelBox& box : boxes) {
                gpu.update(*w.texture, *f, box);
                for (std::uint32_t y = box.y0; y < box.y1; ++y)
                    std::memcpy(w.shown.data() + y * row + std::size_t{box.x0} * 4,
                                f->rgba.data() + y * row + std::size_t{box.x0} * 4,
                                std::size_t{box.x1 - box.x0} * 4);
            }
        } else {
            auto made = gpu.create(fmt::format("rem{}", v.id), *f);
            if (!made) return false;
            if (w.texture) gpu.release(*w.texture);
            w.texture = made;
            w.tex_size = size;
            w.shown.assign(f->rgba.begin(), f->rgba.end());
        }
        w.changed = std::move(boxes);
        picture_log()->debug("picture {} uploaded", seen);
        return true;
    });
}

std::optional<std::pair<std::int32_t, std::int32_t>> map_pointer(ImVec2 pt, ImVec2 min, ImVec2 max) {
    const float width = max.x - min.x, height = max.y - min.y;
    if (!(width > 0 && height > 0)) return std::nullopt;
    if (!(pt.x >= min.x && pt.x <= max.x && pt.y >= min.y && pt.y <= max.y)) return std::nullopt;
    const auto scale = [](float v) {
        return static_cast<std::int32_t>(std::trunc(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
    };
    return std::pair{scale((pt.x - min.x) / width), scale((pt.y - min.y) / height)};
}

void add_picture(ImDrawList* p, ImTextureID texture, ImVec2 min, ImVec2 max) {
    p->AddCallback([](const ImDrawList*, const ImDrawCmd*) { glDisable(GL_BLEND); }, nullptr);
    p->AddImage(texture, min, max);
    p->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void draw_cursor_arrow(ImDrawList* p, ImVec2 at) {
    static constexpr float OFFSETS[][2] = {{0, 0},         {0, 17},       {4.5f, 12.8f}, {7.6f, 18.8f},
                                           {10.2f, 17.6f}, {7.2f, 11.8f}, {13.2f, 11.6f}};
    ImVec2 pts[7];
    for (int i = 0; i < 7; ++i)
        pts[i] = ImVec2(at.x + OFFSETS[i][0], at.y + OFFSETS[i][1]);
    // The outline is concave; fill it as a fan from the tip, which sees every edge.
    for (int i = 1; i + 1 < 7; ++i)
        p->AddTriangleFilled(pts[0], pts[i], pts[i + 1], IM_COL32(43, 191, 134, 255));
    p->AddPolyline(pts, 7, IM_COL32(20, 20, 20, 255), ImDrawFlags_Closed, 1.6f);
}

} // namespace gui
