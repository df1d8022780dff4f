// The remote picture: from the session's slot into a texture, and the pointer over it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <GL/gl.h>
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

std::optional<PixelBox> changed_box(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t w,
                                    std::uint32_t h) {
    const std::size_t row = std::size_t{w} * 4;
    std::optional<PixelBox> box;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* ra = a + y * row;
        const std::uint8_t* rb = b + y * row;
        if (std::memcmp(ra, rb, row) == 0) continue;
        // Only the columns outside the box so far can widen it.
        std::uint32_t left = box ? box->x0 : w, right = box ? box->x1 : 0;
        // Runs of 16 pixels first: most of a row is the same.
        constexpr std::uint32_t RUN = 16;
        std::uint32_t x = 0;
        while (x + RUN <= left && std::memcmp(ra + std::size_t{x} * 4, rb + std::size_t{x} * 4, RUN * 4) == 0)
            x += RUN;
        while (x < left && std::memcmp(ra + std::size_t{x} * 4, rb + std::size_t{x} * 4, 4) == 0)
            ++x;
        if (x < left) left = x;
        std::uint32_t end = w;
        const std::uint32_t stop = std::max(right, left);
        while (end >= stop + RUN &&
               std::memcmp(ra + std::size_t{end - RUN} * 4, rb + std::size_t{end - RUN} * 4, RUN * 4) == 0)
            end -= RUN;
        while (end > stop &&
               std::memcmp(ra + std::size_t{end - 1} * 4, rb + std::size_t{end - 1} * 4, 4) == 0)
            --end;
        if (end > right) right = end;
        if (!box) box = PixelBox{left, y, right, y + 1};
        box->x0 = left;
        box->x1 = right;
        box->y1 = y + 1;
    }
    return box;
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
        std::optional<PixelBox> box = PixelBox{0, 0, f->width, f->height};
        if (same_size) {
            box = changed_box(f->rgba.data(), w.shown.data(), f->width, f->height);
            if (!box) {
                picture_log()->debug("picture {} unchanged", seen);
                return false;
            }
        }
        if (!max_side) max_side = gpu.max_side();
        if (!uploadable(*f, *max_side)) return false; // the old texture stays
        if (same_size) {
            gpu.update(*w.texture, *f, *box);
            const std::size_t row = std::size_t{f->width} * 4;
            for (std::uint32_t y = box->y0; y < box->y1; ++y)
                std::memcpy(w.shown.data() + y * row + std::size_t{box->x0} * 4,
                            f->rgba.data() + y * row + std::size_t{box->x0} * 4,
                            std::size_t{box->x1 - box->x0} * 4);
        } else {
            auto made = gpu.create(fmt::format("rem{}", v.id), *f);
            if (!made) return false;
            if (w.texture) gpu.release(*w.texture);
            w.texture = made;
            w.tex_size = size;
            w.shown.assign(f->rgba.begin(), f->rgba.end());
        }
        w.changed = *box;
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
