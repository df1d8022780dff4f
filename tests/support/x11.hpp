#pragma once
// A private X server per test: an Xvfb of its own (so nothing another test draws or moves disturbs
// change detection), its monitor layout set from code, and a client connection that paints known
// pictures on the root.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "media/capture.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace testx {

struct MonitorSpec {
    std::string name;
    int x, y, width, height;
    bool primary;
};

// Two 1920x1080 monitors side by side, the first one primary.
inline const std::vector<MonitorSpec> TWO_MONITORS = {
    {"MON0", 0, 0, 1920, 1080, true},
    {"MON1", 1920, 0, 1920, 1080, false},
};

// The colour the known pattern has at root pixel (x, y): R, G, B.
struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
Rgb pattern_at(int x, int y);

// A filled rectangle of a test screen.
struct Block {
    int x, y, w, h;
    Rgb colour;
};

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height, exports DISPLAY, and sets the monitors (an empty
    // list keeps the server's own single monitor). `server_args` go to Xvfb as well ("-extension",
    // "MIT-SHM" leaves that extension out). Fails the test on error.
    Xvfb(int width, int height, const std::vector<MonitorSpec>& monitors = {},
         const std::vector<std::string>& server_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display_name() const { return name_; }
    pid_t pid() const { return pid_; } // the server's, for what it costs
    Display* client() const { return client_; }

    // Replaces the monitor layout (RandR monitors).
    void set_monitors(const std::vector<MonitorSpec>& monitors);
    // Puts the known pattern on the root rectangle, or that rectangle's pattern into `window` at its
    // origin (a window that carries detail wherever it goes).
    void paint_pattern(int x, int y, int width, int height, unsigned long window = 0);
    // Maps an override-redirect window and fills it with one colour; returns once the server drew it.
    unsigned long fill_window(int x, int y, int width, int height, Rgb colour);
    // Makes the blocks (on black) the root's background, which the server redraws wherever a window
    // that covered it goes, so they stay under the windows of a desktop that comes and goes.
    void set_background(const std::vector<Block>& blocks);
    void warp_pointer(int x, int y);
    // Ends the server (the connections of the code under test then see it go away).
    void kill_server();

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* client_ = nullptr;
    std::vector<std::string> monitor_names_;
};

// Checks that frame shows the pattern of the root rectangle at (x0, y0) with alpha 255; returns the
// number of differing pixels (0 = equal).
size_t pattern_mismatches(const RgbaFrame& frame, int x0, int y0);

// The four quadrants of a width x height screen in colours far apart, so lossy coding cannot blur one
// into another.
std::vector<Block> quadrant_blocks(int width, int height);

// The mean colour of the middle half of `b` in an RGBA picture `width` pixels wide: a block's edges may
// bleed under lossy coding.
Rgb middle_mean(const uint8_t* rgba, int width, const Block& b);

// Asks the window to close the way a window manager does when its user clicks the close button
// (WM_PROTOCOLS / WM_DELETE_WINDOW).
void request_close(Display* d, unsigned long window);

} // namespace testx
