#pragma once
// The desktop GUI's window system: every native window is an SDL window with a GL context of its own
// (all in one share group, so textures are common) and an ImGui context of its own (all on one font
// atlas). The per-frame code sees it only through Toolkit and WindowIo, so it runs headless in tests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SDL_events.h>

#include "util/error.hpp"
#include "util/frame.hpp"

struct ImFontAtlas;

namespace platform::x11 {
class KeyWatch;
}

namespace gui {

struct Textures;

// A window icon: RGBA rows from the top, no padding. Empty when the picture could not be decoded.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};
using IconPtr = std::shared_ptr<const Icon>;

struct WindowSpec {
    std::string id; // stable across frames; the window lives while some frame asks for it
    std::string title;
    int width = 0, height = 0;         // initial inner size in points
    int min_width = 0, min_height = 0; // for user resizing only
    bool resizable = true;
    bool always_on_top = false;
    bool drops = false;
    bool fixed_size = false;        // the size can change neither by the user nor by the program
    bool close_button_only = false; // asks the window manager for no minimise or maximise button
    // Its content draws from WindowIo's origin, so when no native window can be made it floats inside
    // the main window instead.
    bool floats_when_refused = false;
    // Floating, it takes the room the main window has instead of its own size (a picture that scales).
    bool fits_when_floating = false;
    IconPtr icon;
};

struct MonitorRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the window manager adds around a window's drawing area.
struct Borders {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// A drawing area's top-left corner on the screen and its size.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
};

// `want` moved (and, with `may_shrink`, made smaller, down to the minimum) so that the window with its
// borders lies within `area`; a window that cannot fit keeps its top-left corner, and with it the title
// bar, inside.
Placement fit_in_area(const MonitorRect& area, const Borders& borders, Placement want, bool may_shrink,
                      int min_width, int min_height);
// The drawing area of `width` x `height` centred in `area`, borders included.
Placement centred_in_area(const MonitorRect& area, const Borders& borders, int width, int height);

enum class WinCmd { Show, Hide, Focus, Minimize, Close, Screenshot, EnterFullscreen, LeaveFullscreen };

// One frame of one native window: what it saw since the last frame and what it asks for.
struct WindowIo {
    float x = 0, y = 0;           // the drawing area's top-left corner (not 0 only when floating)
    float width = 0, height = 0;  // drawing area in points
    bool close_requested = false; // the window's own close button, since the last frame
    bool minimized = false;
    bool hidden = false;                    // hidden by the program (to the tray)
    bool on_screen = false;                 // an earlier frame of this window is on the screen
    std::vector<SDL_Event> events;          // raw events of this window, in order
    std::vector<std::string> dropped_files; // in order
    std::optional<bool> drag_over;          // files dragged over the window (true) or gone (false)
    std::optional<RgbaFrame> screenshot;    // taken after the frame that asked for it
    std::optional<MonitorRect> monitor;     // the work area of the monitor the window is on, once known
    // Requests of this frame.
    bool cancel_close = false; // keep the window although its close was requested
    std::vector<WinCmd> commands;
    std::optional<std::pair<int, int>> set_size;
    std::optional<std::pair<int, int>> set_position; // of the window's top-left corner on the screen
    // A texture this frame draws got new content under the same id, so the frame must be shown even
    // when it draws exactly what the last one did.
    bool content_changed = false;
    // With content_changed: the parts of the drawing area (points, x0 y0 x1 y1; they may overlap)
    // outside which this frame draws what the last one did, when only a texture's content changed.
    // Each lies within something opaque the frame draws under the rest, since an overlap is drawn
    // once for each area.
    std::vector<std::array<float, 4>> changed_areas;
    // A part of the drawing area (points, x0 y0 x1 y1) that changes by itself while the rest stays, all
    // of it drawn into the foreground list over something opaque: when only that list changed, only
    // the part is drawn again.
    std::optional<std::array<float, 4>> moving_area;
};

// What the per-frame code asks of the window system.
class Toolkit {
public:
    virtual ~Toolkit() = default;
    // Draw the next frame no later than `after` from now (GUI thread; the earliest request wins).
    virtual void request_repaint(std::chrono::milliseconds after) = 0;
    // Opens the window of `spec` for this frame (creating it the first time) and draws it with `draw`
    // while its own ImGui context is current. A window that no frame asks for is closed. When no native
    // window can be made, one that floats_when_refused is drawn inside the main window; any other is
    // tried again in the next frame.
    virtual void window(const WindowSpec& spec, const std::function<void(WindowIo&)>& draw) = 0;
    // Uploads what is missing of the embedded pictures (needs the GPU; a headless toolkit skips it).
    virtual void upload(Textures& textures) = 0;
};

// Wakes the GUI thread from any thread. Before the loop exists and after it ended a wake does nothing.
// Wakes made while one is still queued add nothing to the queue.
class Waker {
public:
    Waker();
    bool wake() const;
    // Wakes it to end the loop after its next frame, as the main window's close does when nothing
    // keeps the window (minimise-to-tray cannot cancel it).
    bool end() const;

private:
    friend class Shell;
    struct State {
        std::mutex mu;
        bool alive = false;
        bool ending = false;
        bool queued = false; // a wake-up event is in the queue
        std::uint32_t type = 0;
    };
    std::shared_ptr<State> state_;
};

// The full-window ImGui window every native window draws into (no frame, no padding, no background).
void begin_host_window(float width, float height);
void end_host_window();

// The SDL, GL and ImGui side of Toolkit. One per process, on the main thread.
class Shell final : public Toolkit {
public:
    using Frame = std::function<void(Toolkit&, WindowIo&)>;
    using Creator = std::function<Frame(Shell&)>;

    // Opens the main window; fails with the toolkit's text. `wm_class` goes to the X11 WM_CLASS.
    static Result<std::unique_ptr<Shell>> open(const WindowSpec& main, const std::string& wm_class);
    ~Shell() override;

    // Calls `create` once, then draws the main window with the frame it returns until the main
    // window closes.
    Result<> run(const Creator& create);

    Waker waker() const { return waker_; }
    ImFontAtlas& atlas();

    void request_repaint(std::chrono::milliseconds after) override;
    void window(const WindowSpec& spec, const std::function<void(WindowIo&)>& draw) override;
    void upload(Textures& textures) override;

    // Makes the shell behave like a window system that cannot open a second native window.
    void refuse_native_windows(bool refuse) { refuse_native_ = refuse; }

    struct Native;
    // A window drawn inside the main window because its native one could not be made.
    struct Floating {
        std::string id;
        bool used = false;      // asked for in the current main frame
        bool on_screen = false; // a main frame holding it was shown
        bool placed = false;
    };

private:
    Shell();
    Result<> draw(Native& w, const std::function<void(WindowIo&)>& draw, bool main);
    void draw_floating(Floating& f, const WindowSpec& spec, const std::function<void(WindowIo&)>& draw);
    // Whether the event concerns a window (the others only cause a frame, or not even that).
    bool route(const SDL_Event& e);
    // The text of the key press last seen, as the key watch read it, goes to its window: in place of
    // the toolkit's text event of that press, or as one of its own where the toolkit typed nothing.
    void settle_typed();
    // What an X key press will type, before the toolkit's own events of it.
    struct PressedKey {
        void* display;
        unsigned long x_window;
        unsigned keycode, state;
        unsigned long time;
    };
    void note_press(const PressedKey& k);
    Native* native_of(unsigned long x_window);

    Waker waker_;
    std::unique_ptr<ImFontAtlas> atlas_;
    std::unique_ptr<Native> main_;
    std::vector<std::unique_ptr<Native>> others_;
    std::vector<Floating> floating_;
    bool refuse_native_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::unique_ptr<platform::x11::KeyWatch> keys_;
    struct Typed {
        unsigned long x_window = 0;
        std::string text;
        bool replaced = false; // the toolkit's own text event of the press was met
    };
    std::optional<Typed> typed_;
    // The X window of the key event whose toolkit events come next (0: none).
    unsigned long key_x_window_ = 0;
    unsigned font_tex_ = 0;
    bool quit_ = false;
};

} // namespace gui
