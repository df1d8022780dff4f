#pragma once
// The program's own top-level window as the desktop sees it: found by its title, asked whether it is
// minimised, shown without focus, or restored and brought to the front. One connection per object, for
// one thread; the window manager (if any) does the actual work, these calls only ask it.

#include <memory>
#include <optional>
#include <string_view>

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

// The four window operations wake and restore are made of, as a seam a test can fake.
class TopWindows {
public:
    using Id = unsigned long;
    virtual ~TopWindows() = default;
    // The first top-level window titled exactly `title` (_NET_WM_NAME, else WM_NAME), looked up in
    // _NET_CLIENT_LIST, then among this process's own withdrawn windows (hidden ones, which the
    // manager no longer lists); among the root's children when no window manager keeps that list.
    virtual std::optional<Id> find(std::string_view title) = 0;
    // WM_STATE is IconicState or _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
    virtual bool iconic(Id w) = 0;
    // Unmapped without being minimised: hidden to the tray.
    virtual bool withdrawn(Id) { return false; }
    // Shows a minimised or withdrawn window with _NET_WM_USER_TIME 0 (do not focus it): asks the window
    // manager to drop _NET_WM_STATE_HIDDEN of a minimised one, else maps the window.
    virtual void show_without_focus(Id w) = 0;
    // Maps and raises the window (also when it was merely unmapped) and asks for it to become active:
    // _NET_ACTIVE_WINDOW to the window manager, or the input focus directly when there is none.
    virtual void restore_and_focus(Id w) = 0;
};

// An EWMH window manager runs on the display.
bool window_manager_running(Display* d);

// Without a window manager nobody gives a window the keyboard: a pointer press in one of the
// program's windows takes it with this, for a window whose toolkit does not know it has it. Nothing
// happens while a manager runs (its own rule holds). True when the focus was set.
bool take_focus_unmanaged(Display* d, unsigned long window);

// A connection of its own to $DISPLAY; null when there is no display.
std::unique_ptr<TopWindows> open_top_windows();

} // namespace platform::x11
