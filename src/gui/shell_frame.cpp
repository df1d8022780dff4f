// The frame driver of the shell: one frame of one native window, from the events it saw to what it
// puts on screen, drawn again only where something changed.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_opengl3_loader.h>
#include <imgui_impl_sdl.h>

#include "gui/shell_native.hpp"
#include "util/log.hpp"

namespace gui {

// Constants the loader the toolkit ships lacks.
constexpr GLenum GL_R8_FORMAT = 0x8229, GL_RED_CHANNEL = 0x1903, GL_UNPACK_ALIGN = 0x0CF5;
constexpr GLenum GL_SWIZZLE_R = 0x8E42, GL_SWIZZLE_G = 0x8E43, GL_SWIZZLE_B = 0x8E44, GL_SWIZZLE_A = 0x8E45;

unsigned alpha_font_texture(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_R, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_G, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_B, GL_ONE);
    glTexParameteri(GL_TEXTURE_2D, GL_SWIZZLE_A, static_cast<GLint>(GL_RED_CHANNEL));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGN, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(GL_R8_FORMAT), width, height, 0, GL_RED_CHANNEL,
                 GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGN, 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex)));
    return tex;
}

namespace {

void flip_rows(std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    const std::size_t stride = std::size_t{w} * 4;
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t y = 0; y < h / 2; ++y) {
        std::uint8_t* a = rgba.data() + y * stride;
        std::uint8_t* b = rgba.data() + (h - 1 - y) * stride;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
}

// A hash of everything the renderer would send to the GPU for this frame. A word at a time: a byte at a
// time (FNV-1a) it was a tenth of what a window waiting for an answer costs. Each step maps the state
// one to one, so a frame that differs from the last in one word always hashes otherwise.
std::uint64_t draw_hash(const ImDrawData& d, const ImDrawList* skip = nullptr) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, b + i, 8);
            h = std::rotl((h ^ word) * 0x9E3779B97F4A7C15ull, 29);
        }
        for (; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&d.DisplaySize, sizeof d.DisplaySize);
    mix(&d.FramebufferScale, sizeof d.FramebufferScale);
    for (int i = 0; i < d.CmdListsCount; ++i) {
        const ImDrawList& l = *d.CmdLists[i];
        if (&l == skip) continue;
        mix(l.VtxBuffer.Data, std::size_t(l.VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(l.IdxBuffer.Data, std::size_t(l.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : l.CmdBuffer) {
            mix(&c.ClipRect, sizeof c.ClipRect);
            mix(&c.TextureId, sizeof c.TextureId);
            mix(&c.VtxOffset, sizeof c.VtxOffset);
            mix(&c.IdxOffset, sizeof c.IdxOffset);
            mix(&c.ElemCount, sizeof c.ElemCount);
        }
    }
    return h;
}

// Events after which the window system may have lost what the window showed.
bool needs_full_redraw(const std::vector<SDL_Event>& events) {
    for (const SDL_Event& e : events)
        if (e.type == SDL_WINDOWEVENT) return true;
    return false;
}

// Where a frame's events must end so that no key is pressed and released within the frame, and no
// mouse button changes in the same frame as a move: ImGui sees a key or a button only as down or up when
// the frame starts, and the pointer only where it is then. A quick tap (a fast typist, a slow frame) was
// lost, and a drag lost the moves that came in the frame of its press.
std::size_t frame_end(const std::vector<SDL_Event>& events) {
    std::vector<SDL_Scancode> down;
    bool moved = false, button = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SDL_Event& e = events[i];
        if (e.type == SDL_KEYDOWN)
            down.push_back(e.key.keysym.scancode);
        else if (e.type == SDL_KEYUP &&
                 std::find(down.begin(), down.end(), e.key.keysym.scancode) != down.end())
            return i;
        const bool is_button = e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP;
        if (!is_button && e.type != SDL_MOUSEMOTION) continue;
        if (button || (is_button && moved)) return i;
        (is_button ? button : moved) = true;
    }
    return events.size();
}

// The pointer as this frame's events leave it: the toolkit's backend reads where the pointer is now,
// which is past the events a slow frame hands to the next one. A button whose release waits in
// `later` is still down for this frame.
void pointer_as_of(const std::vector<SDL_Event>& events, const std::vector<SDL_Event>& later) {
    ImGuiIO& io = ImGui::GetIO();
    for (const SDL_Event& e : events)
        if (e.type == SDL_MOUSEMOTION)
            io.MousePos = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
        else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
            io.MousePos = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
    const auto index = [](Uint8 button) {
        return button == SDL_BUTTON_LEFT     ? 0
               : button == SDL_BUTTON_RIGHT  ? 1
               : button == SDL_BUTTON_MIDDLE ? 2
                                             : -1;
    };
    bool pressed_later[3] = {false, false, false};
    for (const SDL_Event& e : later) {
        if (e.type != SDL_MOUSEBUTTONDOWN && e.type != SDL_MOUSEBUTTONUP) continue;
        const int k = index(e.button.button);
        if (k < 0) continue;
        if (e.type == SDL_MOUSEBUTTONDOWN)
            pressed_later[k] = true;
        else if (!pressed_later[k])
            io.MouseDown[k] = true;
    }
}

// What each window puts on screen, at debug level, for the tests that count it.
const std::shared_ptr<spdlog::logger>& present_log() {
    static const auto log = util::logger("quillmaren::gui::present");
    return log;
}

// The toolkit's backend takes the modifiers as they are when it handles a key, not as they were when
// the key came: a Ctrl let go before a slow frame handled its V made Ctrl+V a plain V, and the paste
// was lost. The key's own modifiers stand in while it is handled.
void feed_event(const SDL_Event& e) {
    if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) {
        ImGui_ImplSDL2_ProcessEvent(&e);
        return;
    }
    const SDL_Keymod now = SDL_GetModState();
    SDL_SetModState(static_cast<SDL_Keymod>(e.key.keysym.mod));
    ImGui_ImplSDL2_ProcessEvent(&e);
    SDL_SetModState(now);
}

// Even an unchanged window is put on screen again this often, in case a present was lost; a window
// the system uncovers asks for its frame itself. Each such present of an idle window costs a full
// software render: once a second was 0.4 % of a core.
constexpr std::chrono::seconds RESHOW_PERIOD{5};
// How long a work area read off the X server stands when no window event came.
constexpr std::chrono::seconds AREA_PERIOD{2};

// The pixels the renderer draws within for `clip`, rows counted from the top: it casts the left edge,
// the lower edge (counted from the foot of a framebuffer `fb_height` tall) and the size to whole pixels
// apart, so a part drawn with other fractions would end a pixel off.
ImVec4 scissor_of(const ImVec4& clip, int fb_height) {
    const int x = static_cast<int>(clip.x), w = static_cast<int>(clip.z - clip.x);
    const int foot = static_cast<int>(static_cast<float>(fb_height) - clip.w),
              h = static_cast<int>(clip.w - clip.y);
    const int bottom = fb_height - foot;
    return ImVec4(static_cast<float>(x), static_cast<float>(bottom - h), static_cast<float>(x + w),
                  static_cast<float>(bottom));
}

ImVec4 intersect(const ImVec4& a, const ImVec4& b) {
    return ImVec4(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w));
}

// Draws the frame within each of `areas` (x0 y0 x1 y1, in the frame's coordinates), one area after the
// other: each draws everything there from the window's opaque background up, so areas that overlap are
// drawn right. One list with every area's commands, so the renderer sets up and uploads once.
void render_within(const ImDrawData& data, const std::vector<std::array<float, 4>>& areas) {
    const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    ImDrawList all(nullptr);
    std::vector<ImDrawCmd> cmds;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& l = *data.CmdLists[i];
        const auto vtx = static_cast<unsigned>(all.VtxBuffer.Size),
                   idx = static_cast<unsigned>(all.IdxBuffer.Size);
        for (ImDrawCmd c : l.CmdBuffer) {
            // In whole pixels as the renderer cuts it, so that a part is drawn exactly as the whole:
            // it cuts the corner and the size apart, and a fraction left in would move an edge.
            c.ClipRect = scissor_of(c.ClipRect, fb_height);
            // A command is drawn only where its triangles are: a bar's text is not drawn again for
            // every area of the picture its window's limit holds.
            if (!c.UserCallback) {
                ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
                for (unsigned k = 0; k < c.ElemCount; ++k) {
                    const ImVec2 p =
                        l.VtxBuffer[static_cast<int>(c.VtxOffset +
                                                     l.IdxBuffer[static_cast<int>(c.IdxOffset + k)])]
                            .pos;
                    lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                    hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
                }
                c.ClipRect = intersect(c.ClipRect, ImVec4(std::floor(lo.x), std::floor(lo.y),
                                                          std::ceil(hi.x) + 1, std::ceil(hi.y) + 1));
            }
            c.VtxOffset += vtx;
            c.IdxOffset += idx;
            cmds.push_back(c);
        }
        all.VtxBuffer.reserve(all.VtxBuffer.Size + l.VtxBuffer.Size);
        for (const ImDrawVert& v : l.VtxBuffer)
            all.VtxBuffer.push_back(v);
        for (const ImDrawIdx n : l.IdxBuffer)
            all.IdxBuffer.push_back(n);
    }
    for (const auto& area : areas) {
        // Each area starts from the renderer's own state, whatever the last one's callbacks left.
        if (&area != &areas.front()) {
            ImDrawCmd reset;
            reset.UserCallback = ImDrawCallback_ResetRenderState;
            all.CmdBuffer.push_back(reset);
        }
        for (ImDrawCmd c : cmds) {
            c.ClipRect = intersect(c.ClipRect, ImVec4(std::floor(area[0]), std::floor(area[1]),
                                                      std::ceil(area[2]), std::ceil(area[3])));
            if (c.UserCallback || (c.ClipRect.z > c.ClipRect.x && c.ClipRect.w > c.ClipRect.y))
                all.CmdBuffer.push_back(c);
        }
    }
    ImDrawData one = data;
    ImDrawList* lists[] = {&all};
    one.CmdLists = lists;
    one.CmdListsCount = 1;
    one.TotalVtxCount = all.VtxBuffer.Size;
    one.TotalIdxCount = all.IdxBuffer.Size;
    ImGui_ImplOpenGL3_RenderDrawData(&one);
}

} // namespace

Result<> Shell::draw(Native& w, const std::function<void(WindowIo&)>& frame, bool main) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    // A window's GL context is made current only when the window draws: the textures a frame
    // uploads are the share group's, whichever context is current. Switching to a second window and
    // back at every frame, although only one of them drew, cost four round trips to the X server and
    // more. Its first frame sets up its renderer, in its own context.
    const auto use_gl = [&] { SDL_GL_MakeCurrent(w.window, w.gl); };
    if (w.presents == 0) use_gl();
    ImGui::SetCurrentContext(w.imgui);
    if (!main && main_) ImGui::GetStyle() = style_of(main_->imgui); // one theme for every window

    WindowIo io = std::move(w.pending);
    w.pending = WindowIo{};
    // The release and what follows it wait for the next frame, which comes at once.
    if (const std::size_t cut = frame_end(io.events); cut < io.events.size()) {
        w.pending.events.assign(io.events.begin() + static_cast<std::ptrdiff_t>(cut), io.events.end());
        io.events.resize(cut);
        request_repaint(std::chrono::milliseconds(0));
    }
    const bool window_event = needs_full_redraw(io.events);
    for (const SDL_Event& e : io.events)
        feed_event(e);
    const Uint32 flags = SDL_GetWindowFlags(w.window);
    io.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
    io.hidden = (flags & SDL_WINDOW_HIDDEN) != 0;
    const bool visible = !io.minimized && !io.hidden;
    io.on_screen = w.on_screen;
    // Read from the X server, so not at every frame: a work area changes with the monitors and panels,
    // which also move or resize the window.
    const auto now = std::chrono::steady_clock::now();
    if (window_event || w.area_at == std::chrono::steady_clock::time_point{} ||
        now - w.area_at >= AREA_PERIOD) {
        w.area = work_area(w.window);
        w.area_at = now;
    }
    io.monitor = w.area;
    // The window manager's borders arrive after the window is mapped; only then does the fit know them.
    if (w.fit_pending && visible) {
        fit_window(w.window, w.spec);
        const Borders b = borders_of(w.window);
        if (b.top > 0 || b.left > 0 || w.on_screen) w.fit_pending = false;
    }

    ImGui_ImplOpenGL3_NewFrame();
    // Each renderer makes its own copy of the atlas texture at its first frame; every context draws
    // with the main one, so another window's copy goes at once (16 MiB with a software renderer).
    if (main && !font_tex_) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        font_tex_ = alpha_font_texture(*atlas_);
    }
    const auto main_tex = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_tex_));
    if (!main && font_tex_) {
        if (atlas_->TexID != main_tex) ImGui_ImplOpenGL3_DestroyFontsTexture();
        atlas_->SetTexID(main_tex);
    }
    // The pointer has one look for every window: only the window under it says which, or each frame
    // of the others would undo it.
    if (SDL_GetMouseFocus() == w.window)
        ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    else
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplSDL2_NewFrame();
    pointer_as_of(io.events, w.pending.events);
    ImGui::NewFrame();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    io.width = size.x;
    io.height = size.y;
    begin_host_window(size.x, size.y);
    frame(io);
    end_host_window();
    ImGui::Render();

    // Every window is drawn whenever any of them needs a frame; with a software renderer, putting the
    // same picture on screen again is most of what that costs. A window whose texture changed under
    // the same id says so.
    const std::uint64_t hash = draw_hash(*ImGui::GetDrawData());
    const bool same = hash == w.shown_hash && !io.content_changed && !window_event && !w.screenshot_wanted &&
                      now - w.shown_at < RESHOW_PERIOD;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(w.window, &dw, &dh);
    // Only a texture's content changed, within a known area: the rest of the back buffer, which the
    // software renderer keeps from one present to the next, shows that frame already, so only the area
    // is drawn again. A picture moving on a remote screen changes a part of it.
    const ImDrawData& data = *ImGui::GetDrawData();
    // Limits in points are pixels, and the renderer takes the offsets that join every list into one.
    const bool in_parts_ok = data.DisplayPos.x == 0 && data.DisplayPos.y == 0 &&
                             data.FramebufferScale.x == 1 && data.FramebufferScale.y == 1 &&
                             (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) != 0;
    const bool in_parts = in_parts_ok && !window_event && !w.screenshot_wanted && w.presents > 0 &&
                          w.software_gl && w.drawn_size == std::pair{dw, dh};
    const bool partial = !same && in_parts && hash == w.shown_hash && !io.changed_areas.empty();
    // Only what moves by itself changed: the rest, the foreground list aside, is what was shown.
    const ImDrawList* moving = io.moving_area ? ImGui::GetForegroundDrawList() : nullptr;
    const std::uint64_t still = moving ? draw_hash(data, moving) : hash;
    const bool moved_only = !same && !partial && in_parts && moving && still == w.shown_still;
    if (!same || w.screenshot_wanted) use_gl();
    if (!same) {
        glViewport(0, 0, dw, dh);
        if (partial) {
            render_within(data, io.changed_areas);
        } else if (moved_only) {
            render_within(data, {*io.moving_area});
            w.shown_hash = hash;
        } else {
            glClearColor(1.0f, 1.0f, 1.0f, 1.0f); // white in both themes
            glClear(GL_COLOR_BUFFER_BIT);
            w.shown_hash = hash;
            w.shown_still = still;
            w.drawn_size = {dw, dh};
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        w.shown_at = now;
    }
    if (w.screenshot_wanted && dw > 0 && dh > 0) {
        RgbaFrame shot;
        shot.width = static_cast<std::uint32_t>(dw);
        shot.height = static_cast<std::uint32_t>(dh);
        shot.rgba.resize(std::size_t{shot.width} * shot.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
        flip_rows(shot.rgba, shot.width, shot.height);
        for (std::size_t i = 3; i < shot.rgba.size(); i += 4)
            shot.rgba[i] = 255; // what the screen shows is opaque
        w.pending.screenshot = std::move(shot);
        w.screenshot_wanted = false;
    }
    if (!same) {
        SDL_GL_SwapWindow(w.window);
        ++w.presents;
        if (present_log()->should_log(spdlog::level::debug))
            present_log()->debug("presented {} ({}){}", main ? std::string("main") : w.spec.id, w.presents,
                                 partial || moved_only ? " in part" : "");
    }
    if (visible && !w.on_screen) {
        w.on_screen = true;
        request_repaint(std::chrono::milliseconds(0)); // so that its next frame knows it is seen
    }

    // The window's answers.
    bool closing = io.close_requested && !io.cancel_close;
    if (main) {
        std::lock_guard lk(waker_.state_->mu);
        if (waker_.state_->ending) closing = true;
    }
    for (WinCmd c : io.commands) {
        switch (c) {
        case WinCmd::Show:
            SDL_ShowWindow(w.window);
            break;
        case WinCmd::Hide:
            SDL_HideWindow(w.window);
            break;
        case WinCmd::Focus:
            SDL_RaiseWindow(w.window);
            break;
        case WinCmd::Minimize:
            SDL_MinimizeWindow(w.window);
            break;
        case WinCmd::Close:
            closing = true;
            break;
        case WinCmd::Screenshot:
            w.screenshot_wanted = true;
            request_repaint(std::chrono::milliseconds(0));
            break;
        case WinCmd::EnterFullscreen:
            SDL_SetWindowFullscreen(w.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
            break;
        case WinCmd::LeaveFullscreen:
            SDL_SetWindowFullscreen(w.window, 0);
            break;
        }
    }
    if (io.set_size) SDL_SetWindowSize(w.window, io.set_size->first, io.set_size->second);
    if (io.set_position) SDL_SetWindowPosition(w.window, io.set_position->first, io.set_position->second);
    if (io.set_size || io.set_position) fit_window(w.window, w.spec); // a wider window may pass the edge
    if (main && closing) quit_ = true;

    ImGui::SetCurrentContext(prev == w.imgui ? w.imgui : prev);
    return {};
}

} // namespace gui
