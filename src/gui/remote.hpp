#pragma once
// The remote-screen windows: one native window per controller session, showing the host's picture,
// forwarding input, sending dropped and pasted files, saving screenshots, with a toolbar and the
// Action menu.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SDL_events.h>
#include <imgui.h>

#include "backend/command.hpp"
#include "backend/state.hpp"
#include "media/frame_slot.hpp"

namespace gui {

// A part of a picture in pixels: columns x0..x1-1 of rows y0..y1-1.
struct PixelBox {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// What one remote-screen window keeps between frames.
struct RemoteWin {
    std::optional<ImTextureID> texture;
    std::optional<std::string> toast;
    std::uint64_t frames_seen = ~std::uint64_t{0}; // forces the first upload
    std::pair<std::uint32_t, std::uint32_t> tex_size{0, 0};
    // The bytes of the picture in the texture: a still screen sends the same picture again and again,
    // and comparing costs far less than an upload and a present.
    std::vector<std::uint8_t> shown;
    // Where the last upload changed the texture.
    std::vector<PixelBox> changed;
    double fs_hint_until = 0;
    double toast_until = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_pos;
    std::int32_t monitor = -1;
    bool fullscreen = false;
    bool bar_collapsed = false;
    bool menu_open = false;
    bool show_cursor = false;
    bool listen = false;
    std::uint8_t submenu = 0;
    // Files are being dragged over the window (from the drag source's XDND messages).
    bool drag_over = false;
    // The password card showed in the last frame.
    bool card_up = false;
    // The last word on this window's file pushes that it told (none yet: what there is is not news).
    std::optional<std::uint64_t> push_seen;
};

// What the sender's window says of a push's word, and for how many seconds.
std::pair<std::string, double> push_toast(const rtc::PushReport& r, const std::string& peer);

// "Quillmaren 1.0.78 — 621 115": the title of the remote-screen window of `id`.
std::string remote_title(std::uint64_t id);
// The device ID grouped in threes from the right.
std::string format_id(std::uint64_t id);

// --- the picture ---------------------------------------------------------------------------------

// Where pictures become textures; the GL one by default, a recording one in tests.
class PictureGpu {
public:
    virtual ~PictureGpu() = default;
    virtual std::optional<ImTextureID> create(const std::string& name, const RgbaFrame& frame) = 0;
    // Only `box` of the texture takes the frame's pixels; the rest holds them already.
    virtual void update(ImTextureID tex, const RgbaFrame& frame, PixelBox box) = 0;
    virtual void release(ImTextureID tex) = 0;
    virtual std::uint32_t max_side() = 0; // the largest texture side the GPU takes
};
std::unique_ptr<PictureGpu> gl_picture_gpu();

// A picture the GPU may take: both sides above 0 and at most `max_side`, and exactly w*h*4 bytes
// (computed without overflow).
bool uploadable(const RgbaFrame& frame, std::uint32_t max_side);

// Uploads the session's newest picture when its counter moved and it differs from the one in the
// texture; a picture that is not uploadable is skipped and the old texture stays. True when the
// texture got new content, w.changed then says where.
bool upload_picture(RemoteWin& w, const backend::SessionView& v, PictureGpu& gpu);

// Where two w x h RGBA pictures differ, as boxes of whole `tile` x `tile` squares (cut at the picture's
// edges) that do not overlap; none when they are the same. A window moving on a screen changes two
// thin strips of a large box, so the squares that changed are what is worth drawing again. More than
// `most` boxes become the one box around them all.
std::vector<PixelBox> changed_boxes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t w,
                                    std::uint32_t h, std::uint32_t tile = 16, std::size_t most = 64);

// The pointer over the picture rectangle [min, max] (closing edges included) on the 0..65535 scale;
// nothing outside it.
std::optional<std::pair<std::int32_t, std::int32_t>> map_pointer(ImVec2 pointer, ImVec2 min, ImVec2 max);

// The arrow marking the local pointer over the picture.
void draw_cursor_arrow(ImDrawList* p, ImVec2 at);

// The remote picture, opaque: drawn without blending, which on a software renderer is a good part of
// a frame's cost.
void add_picture(ImDrawList* p, ImTextureID texture, ImVec2 min, ImVec2 max);

// --- input ---------------------------------------------------------------------------------------

// The name the host knows for a local key, or nullptr.
const char* key_name(SDL_Keycode key);

// Sends this frame's keys, text, buttons and wheel to `peer`, in order. A text event that a named key
// produced right after its press is dropped: the key goes alone, so the host types it once.
void remote_input(const std::vector<SDL_Event>& events, bool pointer_inside,
                  const backend::CommandTx& commands, std::uint64_t peer, bool keyboard_blocked);

// Removes the Escape presses made without Ctrl; true when there was one (releases stay).
bool take_escape_presses(std::vector<SDL_Event>& events);
// A V press with Ctrl held is among the events.
bool has_paste_press(const std::vector<SDL_Event>& events);
void remove_paste_presses(std::vector<SDL_Event>& events);

// --- files ---------------------------------------------------------------------------------------

struct Partition {
    std::vector<std::string> files;
    std::size_t folders = 0;
};
// Plain files in order and the count of folders; symbolic links and anything else are dropped uncounted.
Partition partition_files(std::vector<std::string> paths);

// What a drop (or a paste) of `paths` shows and sends.
struct FileSend {
    std::string toast;
    std::vector<std::string> files; // empty: nothing goes out
};
FileSend file_send(std::vector<std::string> paths, bool pasted);

// The user's Desktop: the XDG desktop folder, else $HOME/Desktop (the password database's home when
// HOME is unusable).
std::filesystem::path desktop_dir();

// Writes the picture as a PNG named "{folder}/{base}.png", or "{base} (2).png", "{base} (3).png"…
// when taken; never replaces a file. Returns the path written or the error text.
std::pair<std::optional<std::filesystem::path>, std::string>
write_png_new(const RgbaFrame& frame, const std::filesystem::path& folder, const std::string& base);

// The screenshot of the slot's picture into `setting` (blank: the Desktop) at Unix time `now`; the
// text for the user.
std::string screenshot_to(const FrameSlot& slot, const std::string& setting, std::uint64_t peer,
                          std::time_t now);

// What the windows reach outside the GUI; tests replace them.
struct RemoteDeps {
    std::shared_ptr<PictureGpu> gpu;                           // made on first use when empty
    std::function<std::vector<std::string>()> clipboard_files; // the local clipboard's file list
    std::function<void()> restore_main;                        // brings the main window back
    std::function<std::time_t()> clock;                        // Unix seconds
};

// --- toolbar and menu ----------------------------------------------------------------------------

struct ButtonResponse {
    bool hovered = false, clicked = false;
};
// One 26-point toolbar button at the pen, which then moves on by width + 6.
ButtonResponse toolbar_button(ImDrawList* p, float& pen, const char* id, float width, const char* label,
                              ImU32 label_colour, ImU32 fill, std::uint64_t peer, float bar_cy);

// The peer's monitor count as the menu uses it: 1..16.
std::int64_t menu_monitors(std::int64_t reported);

} // namespace gui
