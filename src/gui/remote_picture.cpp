// The remote picture: from the session's slot into a texture, and the pointer over it.
#include <algorithm>
#include <cmath>
#include <cstdint>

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
    void update(ImTextureID id, const RgbaFrame& f) override {
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(f.width), static_cast<GLsizei>(f.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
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

bool upload_picture(RemoteWin& w, const backend::SessionView& v, PictureGpu& gpu) {
    const std::uint64_t seen = v.frames ? v.frames->load() : 0;
    if (seen == w.frames_seen) return false;
    w.frames_seen = seen;
    std::optional<std::uint32_t> max_side;
    return v.frame.read([&](const std::optional<RgbaFrame>& f) {
        if (!f) return false;
        const std::pair size{f->width, f->height};
        if (w.texture && w.tex_size == size && f->rgba == w.shown) {
            picture_log()->debug("picture {} unchanged", seen);
            return false;
        }
        if (!max_side) max_side = gpu.max_side();
        if (!uploadable(*f, *max_side)) return false; // the old texture stays
        if (w.texture && w.tex_size == size) {
            gpu.update(*w.texture, *f);
        } else {
            auto made = gpu.create(fmt::format("rem{}", v.id), *f);
            if (!made) return false;
            if (w.texture) gpu.release(*w.texture);
            w.texture = made;
            w.tex_size = size;
        }
        w.shown.assign(f->rgba.begin(), f->rgba.end());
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
