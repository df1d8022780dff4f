// The chat panel as a user drives it, read off the screen: our rendezvous server on loopback,
// `quillmaren host` on an X screen of its own, the GUI controlling it on another under openbox, real X
// input only. A line in seven scripts pasted into the chat is drawn without one fallback "?", in the
// field and in its bubble, and reaches the host as it was; Enter on a blank line keeps the keyboard in
// the field; a pasted line with a character beyond the Basic Multilingual Plane keeps the rest; text
// typed on keys whose map changes between keys arrives whole; with enough lines for a scroll bar the
// own bubbles still end whole left of it; and a drag in the list scrolls it. A peer's line in Hebrew,
// Hindi and Bengali, shown on the host's GUI, reads as its readers read it; so does one in Arabic, and
// the cursor of a Hebrew line typed on the host stands where that line ends. Screenshots stay in the
// scratch folder when QLM_E2E_KEEP is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "platform/installed_fonts.hpp"
#include "support/e2e.hpp"
#include "support/rendezvous.hpp"
#include "support/shot.hpp"
#include "support/x11.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testx::Shot;

constexpr int HW = 640, HH = 480;  // the host's screen
constexpr int CW = 2400, CH = 900; // the controller's: room for both windows side by side
constexpr std::string_view MAIN_TITLE = "Quillmaren  1.0.78";
const std::string SCRIPTS = "Привет Ελληνικά שלום 你好世界 こんにちは 안녕";

// Inside the main window with the chat open (1100 x 350): the header's chat tool (in the 760-wide
// card), the input field's box, and the message list.
constexpr int CHAT_TOOL_X = 659, CHAT_TOOL_Y = 26;
constexpr int BOX_X0 = 772, BOX_Y0 = 298, BOX_X1 = 1020, BOX_Y1 = 338;
constexpr int LIST_X0 = 772, LIST_X1 = 1088, LIST_Y0 = 64, LIST_Y1 = 286;
constexpr testx::Rgb OWN{43, 191, 134};

bool near(testx::Rgb a, testx::Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
int luma(testx::Rgb c) {
    return (c.r * 3 + c.g * 6 + c.b) / 10;
}

template <class Pred> bool until(Pred&& pred, std::chrono::milliseconds limit = 30s) {
    for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
        if (pred()) return true;
        if (Clock::now() >= end) return false;
    }
}

// How strongly each pixel of a rectangle is ink: 0 where it shows the fill, 1 where it shows the text
// colour in full. `inside` limits it to a row's span of the fill (a bubble's), when given.
struct Ink {
    int w = 0, h = 0;
    std::vector<float> v;
    float at(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h ? v[y * w + x] : 0.0f; }
};

Ink ink_over(const Shot& s, int x0, int y0, int w, int h, int fill, int text,
             const testx::Rgb* inside = nullptr) {
    Ink m{w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f)};
    for (int y = 0; y < h; ++y) {
        int first = 0, last = w;
        if (inside) {
            first = last = -1;
            for (int x = 0; x < w; ++x)
                if (near(s.at(x0 + x, y0 + y), *inside, 3)) {
                    if (first < 0) first = x;
                    last = x;
                }
        }
        for (int x = std::max(first, 0); x < last; ++x)
            m.v[y * w + x] =
                std::clamp(static_cast<float>(luma(s.at(x0 + x, y0 + y)) - fill) / (text - fill), 0.0f, 1.0f);
    }
    return m;
}

// The glyph-wide pieces of a line: each run of columns with ink, cut to its rows with ink.
std::vector<Ink> pieces(const Ink& line, float SOME = 0.25f) {
    std::vector<Ink> out;
    for (int x = 0; x < line.w;) {
        auto has = [&](int c) {
            for (int y = 0; y < line.h; ++y)
                if (line.at(c, y) > SOME) return true;
            return false;
        };
        if (!has(x)) {
            ++x;
            continue;
        }
        int x1 = x;
        while (x1 < line.w && has(x1))
            ++x1;
        int y0 = line.h, y1 = -1;
        for (int y = 0; y < line.h; ++y)
            for (int c = x; c < x1; ++c)
                if (line.at(c, y) > SOME) {
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                }
        Ink p{x1 - x, y1 - y0 + 1, {}};
        for (int y = y0; y <= y1; ++y)
            for (int c = x; c < x1; ++c)
                p.v.push_back(line.at(c, y));
        out.push_back(std::move(p));
        x = x1;
    }
    return out;
}

// How many places of `line` show one of the fallback glyph's pictures: where the ink under a picture
// agrees with it (cosine above 0.85) and is about as much; neighbouring glyphs may touch.
int fallbacks_in(const Ink& line, const std::vector<Ink>& fallback) {
    int found = 0, skip_to = -1;
    for (int x = 0; x < line.w; ++x) {
        if (x < skip_to) continue;
        bool hit = false;
        for (const Ink& f : fallback) {
            double ff = 0;
            for (float v : f.v)
                ff += double{v} * v;
            for (int y = -1; y + f.h <= line.h + 1 && !hit; ++y) {
                double lf = 0, ll = 0;
                for (int j = 0; j < f.h; ++j)
                    for (int i = 0; i < f.w; ++i) {
                        const double p = line.at(x + i, y + j), q = f.at(i, j);
                        lf += p * q;
                        ll += p * p;
                    }
                hit = ll > 0 && ff > 0 && lf / std::sqrt(ll * ff) > 0.85 && ll > 0.6 * ff && ll < 1.6 * ff;
            }
            if (hit) {
                skip_to = x + f.w;
                break;
            }
        }
        found += hit;
    }
    return found;
}

// The own bubbles in the list: the rows of each run of rows with the fill.
struct Bubble {
    int top = 0, bottom = 0, green_left = 1 << 30, green_right = 0, text_right = -1;
};
std::vector<Bubble> own_bubbles(const Shot& s, int wx, int wy) {
    std::vector<Bubble> out;
    bool in = false;
    for (int y = wy + LIST_Y0; y < wy + LIST_Y1; ++y) {
        int first = -1, last = -1, text = -1;
        for (int x = wx + LIST_X0; x < wx + LIST_X1; ++x)
            if (near(s.at(x, y), OWN, 3)) {
                if (first < 0) first = x;
                last = x;
            }
        for (int x = first + 1; first >= 0 && x < last; ++x) { // white text inside the fill
            const testx::Rgb c = s.at(x, y);
            if (c.r > 225 && c.g > 225 && c.b > 225) text = x;
        }
        if (last < 0) {
            in = false;
            continue;
        }
        if (!in) out.push_back({y, y, last, text});
        in = true;
        Bubble& b = out.back();
        b.bottom = y;
        b.green_left = std::min(b.green_left, first);
        b.green_right = std::max(b.green_right, last);
        b.text_right = std::max(b.text_right, text);
    }
    return out;
}

// How wide the own bubbles' fill is on each row of the list: bubbles of different lengths make a profile
// that a scroll moves as a whole.
std::vector<int> green_rows(const Shot& s, int wx, int wy) {
    std::vector<int> rows;
    for (int y = wy + LIST_Y0; y < wy + LIST_Y1; ++y) {
        int n = 0;
        for (int x = wx + LIST_X0; x < wx + LIST_X1; ++x)
            n += near(s.at(x, y), OWN, 3);
        rows.push_back(n);
    }
    return rows;
}

// The move of the profile from `before` to `after`: the shift at which the rows they still share
// (at least half the list) differ least.
int shift_between(const std::vector<int>& before, const std::vector<int>& after) {
    const int n = static_cast<int>(before.size());
    int best = 0;
    double best_diff = 1e18;
    for (int d = -n / 2; d <= n / 2; ++d) {
        double diff = 0;
        int shared = 0;
        for (int y = std::max(0, -d); y < n && y + d < n; ++y, ++shared)
            diff += std::abs(before[y] - after[y + d]);
        if (shared > 0 && diff / shared < best_diff) {
            best_diff = diff / shared;
            best = d;
        }
    }
    return best;
}

// A glyph as the atlas holds it: the toolkit sizes a font by its ascender minus descender.
Ink reference_glyph(const std::string& path, int face_no, char32_t cp, float size) {
    Ink out;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return out;
    if (FT_New_Face(lib, path.c_str(), face_no, &face) == 0) {
        const float scale = size / static_cast<float>(face->ascender - face->descender);
        FT_Set_Char_Size(face, 0, std::lround(face->units_per_EM * scale * 64), 72, 72);
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) == 0) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            Ink full{static_cast<int>(bm.width), static_cast<int>(bm.rows), {}};
            for (int y = 0; y < full.h; ++y)
                for (int x = 0; x < full.w; ++x)
                    full.v.push_back(bm.buffer[y * bm.pitch + x] / 255.0f);
            auto cut = pieces(full);
            if (!cut.empty()) out = cut.front();
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

// How alike two glyph pictures are: the best cosine over shifts of a pixel.
double alike(const Ink& a, const Ink& b) {
    double best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            double ab = 0, aa = 0, bb = 0;
            for (int y = -1; y <= std::max(a.h, b.h); ++y)
                for (int x = -1; x <= std::max(a.w, b.w); ++x) {
                    const double p = a.at(x, y), q = b.at(x + dx, y + dy);
                    ab += p * q;
                    aa += p * p;
                    bb += q * q;
                }
            if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
        }
    return best;
}

// A word as a shaping engine draws it at `em` pixels to the em: HarfBuzz's glyphs of the file, placed
// at its positions and rendered by FreeType; the first piece of ink.
Ink shaped_word(const std::string& path, const std::string& word, float em) {
    Ink out;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return out;
    if (FT_New_Face(lib, path.c_str(), 0, &face) == 0) {
        const double scale = em / face->units_per_EM;
        FT_Set_Char_Size(face, 0, std::lround(em * 64), 72, 72);
        hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
        hb_face_t* hface = hb_face_create(blob, 0);
        hb_font_t* font = hb_font_create(hface);
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf8(buf, word.data(), static_cast<int>(word.size()), 0, -1);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(font, buf, nullptr, 0);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        const int w = static_cast<int>(em * 2 * (n + 1)), h = static_cast<int>(em * 3), base = h * 2 / 3;
        Ink canvas{w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f)};
        double pen = em;
        for (unsigned g = 0; g < n; ++g) {
            if (FT_Load_Glyph(face, info[g].codepoint, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) == 0) {
                const FT_Bitmap& bm = face->glyph->bitmap;
                const int x0 =
                    static_cast<int>(std::lround(pen + pos[g].x_offset * scale)) + face->glyph->bitmap_left;
                const int y0 =
                    base - face->glyph->bitmap_top - static_cast<int>(std::lround(pos[g].y_offset * scale));
                for (int y = 0; y < static_cast<int>(bm.rows); ++y)
                    for (int x = 0; x < static_cast<int>(bm.width); ++x)
                        if (x0 + x >= 0 && x0 + x < w && y0 + y >= 0 && y0 + y < h) {
                            float& v = canvas.v[(y0 + y) * w + x0 + x];
                            v = std::min(1.0f, v + bm.buffer[y * bm.pitch + x] / 255.0f);
                        }
            }
            pen += pos[g].x_advance * scale;
        }
        hb_buffer_destroy(buf);
        hb_font_destroy(font);
        hb_face_destroy(hface);
        hb_blob_destroy(blob);
        FT_Done_Face(face);
        auto cut = pieces(canvas);
        if (cut.size() == 1) out = cut.front();
    }
    FT_Done_FreeType(lib);
    return out;
}

// The width a word takes at `size` points with HarfBuzz's glyphs, or with one glyph per character.
double word_width(const std::string& path, const std::string& word, float size, bool shape) {
    hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    hb_font_t* font = hb_font_create(face);
    hb_font_extents_t ext{};
    hb_font_get_h_extents(font, &ext);
    const double scale = size / static_cast<double>(ext.ascender - ext.descender);
    double units = 0;
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, word.data(), static_cast<int>(word.size()), 0, -1);
    hb_buffer_guess_segment_properties(buf);
    if (shape) {
        hb_shape(font, buf, nullptr, 0);
        unsigned n = 0;
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        for (unsigned i = 0; i < n; ++i)
            units += pos[i].x_advance;
    } else {
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        for (unsigned i = 0; i < n; ++i) {
            hb_codepoint_t g = 0;
            hb_font_get_nominal_glyph(font, info[i].codepoint, &g);
            units += hb_font_get_glyph_h_advance(font, g);
        }
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    return units * scale;
}

class ChatE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-chat-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        procs_.clear();
        std::error_code ec;
        if (!HasFailure() && !std::getenv("QLM_E2E_KEEP"))
            fs::remove_all(root_, ec);
        else
            std::cerr << "e2e scratch kept at " << root_ << "\n";
    }
    e2e::Process& start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& log) {
        procs_.push_back(std::make_unique<e2e::Process>(argv, env, root_ / log));
        return *procs_.back();
    }
    // A short tool run to its end on the controller's screen, bounded.
    bool run(const std::vector<std::string>& argv) {
        e2e::Process p(argv, {{"DISPLAY", display_}}, root_ / "tools.log");
        return p.wait_exit(10s) == std::optional<int>(0);
    }
    // A hand moves there, rests while a frame sees the hover, and clicks.
    bool click(int x, int y) {
        return run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2",
                    "click", "1"});
    }
    bool keys(const std::string& k) { return run({"/usr/bin/xdotool", "key", "--delay", "60", k}); }
    bool type(const std::string& text, int delay_ms = 40) {
        return run({"/usr/bin/xdotool", "type", "--delay", std::to_string(delay_ms), text});
    }
    std::string logs() {
        std::string all;
        for (const char* n : {"host.log", "gui.log"})
            if (fs::exists(root_ / n)) all += std::string("\n--- ") + n + ":\n" + e2e::read_all(root_ / n);
        return all;
    }
    // The main window's top-left corner on the screen, while it is shown whole: on its way to a new
    // size the window can pass places partly off the screen.
    std::optional<std::pair<int, int>> main_at() {
        XWindowAttributes a{}, root{};
        if (!main_ || !XGetWindowAttributes(d_, main_, &a) || a.map_state != IsViewable ||
            !XGetWindowAttributes(d_, DefaultRootWindow(d_), &root))
            return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, main_, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        width_ = a.width;
        if (x < 0 || y < 0 || x + a.width > root.width || y + a.height > root.height) return std::nullopt;
        return std::pair{x, y};
    }
    Shot grab() { return testx::grab_root(d_); }
    // The main window's part of a screenshot, for a person to look at.
    void save_main(const Shot& s, int wx, int wy, const std::string& name) {
        Shot part{1100, 350, {}};
        for (int y = wy; y < wy + 350; ++y)
            for (int x = wx; x < wx + 1100; ++x) {
                const bool in = x >= 0 && y >= 0 && x < s.w && y < s.h;
                for (int k = 0; k < 4; ++k)
                    part.rgba.push_back(in ? s.rgba[(static_cast<std::size_t>(y) * s.w + x) * 4 + k] : 0);
            }
        testx::save_png(part, root_ / name);
    }
    // The clipboard holds the text once xclip, which serves it from the background, answers with it.
    bool paste(const std::string& text) {
        const fs::path clip = root_ / "clip.txt", back = root_ / "clip-out.txt";
        std::ofstream(clip) << text;
        if (std::system(
                ("DISPLAY=" + display_ + " xclip -selection clipboard -i " + clip.string()).c_str()) != 0)
            return false;
        const bool held = until([&] {
            e2e::Process out({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display_}},
                             back);
            return out.wait_exit(10s) == std::optional<int>(0) && e2e::read_all(back) == text;
        });
        // Ctrl is held as a hand holds it: the toolkit reads the modifiers as they are when it looks.
        return held && run({"/usr/bin/xdotool", "keydown", "ctrl", "sleep", "0.2", "key", "v", "sleep", "0.2",
                            "keyup", "ctrl"});
    }
    bool host_got(const std::string& line) {
        return e2e::wait_for_text(root_ / "host-chat.txt", line, 30s, host_);
    }

    // A GUI host under openbox on a screen of its own, and a peer (a viewer on another screen) that
    // writes `line` to it; returns once the line has opened the chat on the host's main window, `at`
    // holding where that window is.
    void peer_writes(const std::string& line, std::optional<std::pair<int, int>>& at) {
        server_.emplace();
        host_screen_.emplace(1400, 700);
        ASSERT_NE(host_screen_->client(), nullptr);
        viewer_screen_.emplace(800, 600);
        ASSERT_NE(viewer_screen_->client(), nullptr);
        d_ = host_screen_->client();
        display_ = host_screen_->display_name();
        start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", display_}}, "openbox.log");

        const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
        auto host_env = e2e::pc_env(root_ / "host-pc", *server_, display_);
        host_env["QLM_NO_UPDATE_CHECK"] = "";
        host_env["QLM_GUI_AUTOACCEPT"] = "1";
        host_ = &start({bin}, host_env, "host.log");
        const std::string id = e2e::wait_for_online(root_ / "host.log", host_, 60s);
        ASSERT_FALSE(id.empty()) << logs();
        auto viewer_env = e2e::pc_env(root_ / "ctl-pc", *server_, viewer_screen_->display_name());
        viewer_env["QLM_CHAT_SEND"] = line;
        start({bin, "connect", id}, viewer_env, "viewer.log");

        ASSERT_TRUE(until([&] { return (main_ = e2e::find_window(d_, MAIN_TITLE)) != 0; })) << logs();
        ASSERT_TRUE(until([&] { return (at = main_at()) && width_ == 1100; }, 60s))
            << "the peer's line did not open the chat" << logs();
    }

    fs::path root_;
    std::vector<std::unique_ptr<e2e::Process>> procs_;
    Display* d_ = nullptr;
    std::string display_;
    unsigned long main_ = 0;
    int width_ = 0;
    e2e::Process* host_ = nullptr;
    // Held past TearDown's end of the processes that use them.
    std::optional<testsupport::Rendezvous> server_;
    std::optional<testx::Xvfb> host_screen_, viewer_screen_;
};

} // namespace

TEST_F(ChatE2E, SevenScriptsBlankEnterScrollBarAndDrag) {
    testsupport::Rendezvous server;
    testx::Xvfb host_screen(HW, HH);
    ASSERT_NE(host_screen.client(), nullptr);
    for (const auto& b : testx::quadrant_blocks(HW, HH))
        host_screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
    testx::Xvfb ctl_screen(CW, CH);
    ASSERT_NE(ctl_screen.client(), nullptr);
    d_ = ctl_screen.client();
    display_ = ctl_screen.display_name();
    start({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", display_}}, "openbox.log");

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = e2e::pc_env(root_ / "host-pc", server, host_screen.display_name());
    host_env["QLM_AUTO_ACCEPT"] = "1";
    host_env["QLM_CHAT_RECV_OUT"] = (root_ / "host-chat.txt").string();
    host_ = &start({bin, "host"}, host_env, "host.log");
    const std::string id = e2e::wait_for_id(root_ / "host.log", *host_, 60s);
    ASSERT_FALSE(id.empty()) << logs();
    auto gui_env = e2e::pc_env(root_ / "ctl-pc", server, display_);
    gui_env["QLM_NO_UPDATE_CHECK"] = "";
    gui_env["QLM_GUI_CONNECT"] = id;
    gui_env["QLM_LOG"] = "info,quillmaren::gui::keys=debug"; // what became of each key typed
    e2e::Process& gui = start({bin}, gui_env, "gui.log");

    // The session is up once the remote window shows the host's screen.
    const std::string remote_title = "Quillmaren 1.0.78 \u2014 " + e2e::grouped(id);
    unsigned long remote = 0;
    ASSERT_TRUE(until([&] { return (remote = e2e::find_window(d_, remote_title)) != 0; }, 60s)) << logs();
    ASSERT_TRUE(until(
        [&] {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d_, remote, &a) || a.map_state != IsViewable) return false;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(d_, remote, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
            const Shot s = testx::grab_root(d_);
            return x >= 0 && y >= 0 && x + 1180 <= s.w && y + 800 <= s.h &&
                   near(s.at(x + 1180 / 4, y + 800 * 3 / 4), testx::quadrant_blocks(HW, HH)[2].colour, 40);
        },
        60s))
        << "no host picture in the remote window" << logs();

    // The chat opens from the card's header tool.
    ASSERT_TRUE(until([&] { return (main_ = e2e::find_window(d_, MAIN_TITLE)) != 0; })) << logs();
    run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(main_)});
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(until([&] { return (at = main_at()).has_value(); })) << logs();
    ASSERT_TRUE(click(at->first + CHAT_TOOL_X, at->second + CHAT_TOOL_Y));
    ASSERT_TRUE(until([&] { return (at = main_at()) && width_ == 1100; }))
        << "the chat did not open" << logs();
    run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(main_)});
    ASSERT_TRUE(until([&] { return (at = main_at()).has_value(); })) << logs();
    const auto [wx, wy] = *at;
    ASSERT_TRUE(click(wx + (BOX_X0 + BOX_X1) / 2, wy + (BOX_Y0 + BOX_Y1) / 2));

    // The field's fill and text colours (palette 14 and 10), and the bubble's white on its green.
    const auto field_ink = [&](const Shot& shot) {
        return ink_over(shot, wx + BOX_X0 + 4, wy + BOX_Y0 + 4, BOX_X1 - BOX_X0 - 8, BOX_Y1 - BOX_Y0 - 8, 252,
                        44);
    };
    const auto bubble_ink = [&](const Shot& shot, const Bubble& b) {
        return ink_over(shot, wx + LIST_X0, b.top, LIST_X1 - LIST_X0, b.bottom - b.top + 1, luma(OWN), 255,
                        &OWN);
    };

    // The field's hint where it ends while the field is empty: its rightmost column with ink.
    const auto hint_end = [&](const Shot& shot) {
        int end = -1;
        for (int x = wx + BOX_X0 + 4; x < wx + BOX_X1 - 4; ++x)
            for (int y = wy + BOX_Y0 + 6; y < wy + BOX_Y1 - 6; ++y)
                if (luma(shot.at(x, y)) < 232) end = x;
        return end - wx;
    };
    int whole_hint = -1;
    ASSERT_TRUE(until([&] { return (whole_hint = hint_end(grab())) > BOX_X0 + 60; }))
        << "no hint in the field";

    // 1. The fallback glyph as this screen draws it, in the field and in an own bubble: a character
    // that no font has, eight times over with blanks between (so at several fractional positions),
    // pasted and sent. The field's hint is fainter than what the cut of 0.5 counts.
    const std::string none = "\u0378 \u0378 \u0378  \u0378 \u0378   \u0378 \u0378  \u0378";
    ASSERT_TRUE(paste(none));
    Shot s;
    std::vector<Ink> field_fallback, bubble_fallback;
    const bool pasted =
        until([&] { return (field_fallback = pieces(field_ink(s = grab()), 0.5f)).size() == 8; });
    save_main(s, wx, wy, "fallback-pasted.png");
    ASSERT_TRUE(pasted) << field_fallback.size() << " pieces in the field; see " << root_;
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(host_got(none)) << logs();
    std::vector<Bubble> bubbles;
    ASSERT_TRUE(until([&] {
        bubbles = own_bubbles(s = grab(), wx, wy);
        return !bubbles.empty() && (bubble_fallback = pieces(bubble_ink(s, bubbles.back()))).size() == 8;
    })) << "no fallback glyphs in the bubble; see "
        << root_;
    save_main(s, wx, wy, "fallback.png");
    EXPECT_EQ(fallbacks_in(bubble_ink(s, bubbles.back()), bubble_fallback), 8);

    // 2. The seven scripts, pasted: the frame after the fonts' rebuild draws no fallback glyph in the
    // field, nor in the bubble once sent, and the host gets the line as it was.
    ASSERT_TRUE(paste(SCRIPTS));
    const auto field_done = [&] {
        const Ink ink = field_ink(s = grab());
        return pieces(ink, 0.5f).size() > 10 && fallbacks_in(ink, field_fallback) == 0;
    };
    EXPECT_TRUE(until(field_done)) << fallbacks_in(field_ink(s), field_fallback)
                                   << " fallback glyphs in the field; see " << root_;
    save_main(s, wx, wy, "pasted.png");
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(host_got(SCRIPTS)) << logs();
    const auto bubble_done = [&] {
        bubbles = own_bubbles(s = grab(), wx, wy);
        if (bubbles.size() < 2) return false;
        const Ink ink = bubble_ink(s, bubbles.back());
        return pieces(ink).size() > 20 && fallbacks_in(ink, bubble_fallback) == 0;
    };
    EXPECT_TRUE(until(bubble_done)) << "fallback glyphs in the bubble, or none of the scripts; see " << root_;
    save_main(s, wx, wy, "seven-scripts.png");

    // 2a. A line longer than the field, sent: the hint shows whole again, not its scrolled-off end.
    const std::string long_line(90, 'w');
    ASSERT_TRUE(type(long_line));
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(host_got(long_line)) << logs();
    int hint_now = -1;
    EXPECT_TRUE(until([&] { return std::abs((hint_now = hint_end(s = grab())) - whole_hint) <= 3; }))
        << "the hint ends at " << hint_now << " instead of " << whole_hint << "; see " << root_;
    save_main(s, wx, wy, "hint-after-a-long-line.png");

    // 2b. A character the toolkit cannot hold (beyond the Basic Multilingual Plane) becomes U+FFFD in
    // the field; the rest of the pasted line stays.
    ASSERT_TRUE(paste("before \U0001F600 after"));
    ASSERT_TRUE(keys("Return"));
    EXPECT_TRUE(host_got("before \uFFFD after")) << e2e::read_all(root_ / "host-chat.txt") << logs();

    // 3. Enter on a blank line leaves the keyboard in the field: the next line is typed there.
    ASSERT_TRUE(keys("Return"));
    ASSERT_TRUE(type("after a blank Enter"));
    ASSERT_TRUE(keys("Return"));
    EXPECT_TRUE(host_got("after a blank Enter")) << "the field lost the keyboard" << logs();

    // 3b. Typed, not pasted, through a keyboard whose map changes between keys: `xdotool type` binds
    // each character the map lacks to a spare key for its press, as input methods do. Every character
    // arrives, as in a terminal beside the program, however slow the frame that reads the key.
    // Paced as a person types through an input method: a key's spare binding lasts half the pause,
    // and the server tells its keys only as they are when asked, so the watch must look within it.
    const std::string remapped = "aé ß 中文 Привет z";
    ASSERT_TRUE(type(remapped, 150));
    ASSERT_TRUE(keys("Return"));
    EXPECT_TRUE(host_got(remapped)) << "characters typed on remapped keys were lost; the host got: "
                                    << e2e::read_all(root_ / "host-chat.txt") << logs();

    // 4. Enough lines for a scroll bar: once the list is at its end, every own bubble in full view ends
    // whole, its fill to the right of its text, left of the bar.
    // The last line is longer than every other, so its bubble tells when the list has taken it: the host
    // may have it before the sender's own list shows it, and a line added during the drag below would
    // move the list under the pointer.
    const std::string last_line = "twelve, the last line";
    for (const char* word : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                             "eleven", last_line.c_str()}) {
        ASSERT_TRUE(type(word));
        ASSERT_TRUE(keys("Return"));
    }
    ASSERT_TRUE(host_got(last_line)) << logs();
    std::string cut;
    const auto scrolled_whole = [&] {
        bubbles = own_bubbles(s = grab(), wx, wy);
        // The last line has left the field (at most the text cursor is there) and shows at the end.
        if (pieces(field_ink(s), 0.5f).size() > 1) return false;
        if (bubbles.empty() || bubbles.back().bottom < wy + LIST_Y1 - 30) return false;
        if (bubbles.back().green_right - bubbles.back().green_left < 100)
            return false; // not the last line yet
        int bar = 0;      // the scroll bar's grey in the list's last columns
        for (int y = wy + LIST_Y0; y < wy + LIST_Y1; ++y)
            for (int x = wx + LIST_X1 - 14; x < wx + LIST_X1; ++x)
                bar += luma(s.at(x, y)) < 215 && !near(s.at(x, y), OWN, 40);
        cut = bar > 100 ? "" : "no scroll bar";
        for (const Bubble& own : bubbles)
            if (own.top > wy + LIST_Y0 && own.bottom < wy + LIST_Y1 - 1 && own.text_right > 0 &&
                (own.green_right - own.text_right < 6 || own.green_right >= wx + LIST_X1 - 12))
                cut += " a bubble cut or under the bar at y " + std::to_string(own.top - wy) + ";";
        return cut.empty();
    };
    EXPECT_TRUE(until(scrolled_whole)) << cut << " see " << root_;
    save_main(s, wx, wy, "scroll-bar.png");

    // 5. A drag down in the list moves the conversation down with the pointer.
    const std::vector<int> before = green_rows(s, wx, wy);
    const int px = wx + (LIST_X0 + LIST_X1) / 2 - 60, py = wy + LIST_Y0 + 60;
    // The hand: XTest's pointer, which moves also while the window holds the pointer for the drag.
    const auto pointer = [&](int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(100ms); // as a hand moves, over several frames
    };
    pointer(px, py);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(200ms);
    for (int dy = 10; dy <= 60; dy += 10)
        pointer(px, py + dy);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
    int moved = 0;
    EXPECT_TRUE(until([&] {
        return std::abs((moved = shift_between(before, green_rows(s = grab(), wx, wy))) - 60) <= 5;
    })) << "the list moved "
        << moved << " instead of 60; see " << root_;
    save_main(s, wx, wy, "dragged.png");

    EXPECT_TRUE(gui.running()) << logs();
}

// A peer writes a line in Hebrew, Hindi and Bengali to the GUI it controls. On the host's screen the
// line's paragraph runs from the right: the Hindi and Bengali words, each in its reading order, stand
// left of the Hebrew word, whose first letter is the line's rightmost glyph; and the Hindi word is as
// wide as HarfBuzz shapes it, conjuncts and all, not as its characters one by one.
TEST_F(ChatE2E, APeersHebrewHindiAndBengaliLineReadsAsItsReadersReadIt) {
    const std::string hebrew = "שלום", hindi = "स्वास्थ्य", bengali = "স্বাস্থ্য";
    const std::string line = hebrew + " " + hindi + " " + bengali;
    std::optional<std::pair<int, int>> at;
    ASSERT_NO_FATAL_FAILURE(peer_writes(line, at));

    // The peer's bubble (palette colour 23 on the list's colour 22), its text in colour 2.
    constexpr testx::Rgb PEER{233, 236, 241};
    Shot s;
    std::vector<Ink> glyphs;
    const auto read_bubble = [&] {
        at = main_at();
        if (!at) return false;
        s = grab();
        int top = -1, bottom = -1;
        for (int y = at->second + LIST_Y0; y < at->second + LIST_Y1; ++y) {
            int n = 0;
            for (int x = at->first + LIST_X0; x < at->first + LIST_X1; ++x)
                n += near(s.at(x, y), PEER, 2);
            if (n > 20) {
                if (top < 0) top = y;
                bottom = y;
            } else if (top >= 0) {
                break;
            }
        }
        if (top < 0) return false;
        glyphs = pieces(ink_over(s, at->first + LIST_X0, top, LIST_X1 - LIST_X0, bottom - top + 1, luma(PEER),
                                 luma({44, 54, 69}), &PEER));
        return glyphs.size() >= 3;
    };
    // Glyphs the atlas lacked come with its rebuild, a frame later.
    const auto hebrew_face = platform::fonts::noto_face_with(U'ש', false);
    ASSERT_TRUE(hebrew_face) << "no Noto font for Hebrew";
    const Ink shin = reference_glyph(hebrew_face->path, hebrew_face->index, U'ש', 13.5f),
              mem = reference_glyph(hebrew_face->path, hebrew_face->index, U'ם', 13.5f);
    ASSERT_FALSE(shin.v.empty());
    ASSERT_FALSE(mem.v.empty());
    double as_shin = 0, as_mem = 0;
    const bool read = until([&] {
        if (!read_bubble()) return false;
        as_shin = alike(glyphs.back(), shin);
        as_mem = alike(glyphs.back(), mem);
        return as_shin > 0.8 && as_shin > as_mem + 0.05;
    });
    save_main(s, at ? at->first : 0, at ? at->second : 0, "peer-line.png");
    EXPECT_TRUE(read) << "the line's rightmost glyph is not the Hebrew word's first letter (alike shin "
                      << as_shin << ", final mem " << as_mem << "; " << glyphs.size() << " pieces, the last "
                      << (glyphs.empty() ? 0 : glyphs.back().w) << " x "
                      << (glyphs.empty() ? 0 : glyphs.back().h) << ", shin " << shin.w << " x " << shin.h
                      << "); see " << root_;

    // The leftmost piece is the Hindi word, one headline wide.
    ASSERT_FALSE(glyphs.empty());
    const std::string deva = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf";
    const double shaped = word_width(deva, hindi, 13.5f, true), plain = word_width(deva, hindi, 13.5f, false);
    ASSERT_GT(plain - shaped, 4) << "the word shows no conjunct at this size";
    EXPECT_LT(std::abs(glyphs.front().w - shaped), std::abs(glyphs.front().w - plain))
        << "the Hindi word is " << glyphs.front().w << " wide: shaped " << shaped << ", unshaped " << plain
        << "; see " << root_;
    EXPECT_TRUE(host_->running()) << logs();
}

// A peer writes "Hello" and an Arabic name to the GUI it controls: on the host's screen the name is one
// joined piece, as HarfBuzz and FreeType draw it from the same file with the line's Latin em, not its
// letters one by one nor at the file's own smaller size. Then the host's user pastes a Hebrew line that
// ends in digits into the chat field: the theme's cursor stands at the line's left end, where the
// paragraph ends, and the space between the digits and the word stays blank.
TEST_F(ChatE2E, APeersArabicIsJoinedAtTheLinesSizeAndAHebrewLinesCursorEndsIt) {
    const std::string name = "محمد", line = "Hello " + name;
    std::optional<std::pair<int, int>> at;
    ASSERT_NO_FATAL_FAILURE(peer_writes(line, at));

    // The bubble's pieces of ink (palette colour 23, text colour 2), the name the rightmost.
    constexpr testx::Rgb PEER{233, 236, 241};
    const std::string arabic = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
    const Ink want = shaped_word(arabic, name, 13.5f * 1000 / 1362); // Noto Sans: 1000 units, 1362 high
    ASSERT_GT(want.w, 10) << "HarfBuzz does not join the name into one piece";
    Shot s;
    std::vector<Ink> glyphs;
    double like = 0;
    const bool joined = until([&] {
        if (!(at = main_at())) return false;
        s = grab();
        int top = -1, bottom = -1;
        for (int y = at->second + LIST_Y0; y < at->second + LIST_Y1; ++y) {
            int n = 0;
            for (int x = at->first + LIST_X0; x < at->first + LIST_X1; ++x)
                n += near(s.at(x, y), PEER, 2);
            if (n > 20) {
                if (top < 0) top = y;
                bottom = y;
            } else if (top >= 0) {
                break;
            }
        }
        if (top < 0) return false;
        glyphs = pieces(ink_over(s, at->first + LIST_X0, top, LIST_X1 - LIST_X0, bottom - top + 1, luma(PEER),
                                 luma({44, 54, 69}), &PEER));
        if (glyphs.size() < 5) return false;
        like = alike(glyphs.back(), want);
        return like > 0.8 && std::abs(glyphs.back().w - want.w) <= 2 &&
               std::abs(glyphs.back().h - want.h) <= 2;
    });
    save_main(s, at ? at->first : 0, at ? at->second : 0, "arabic-line.png");
    EXPECT_TRUE(joined) << "the name is not drawn as HarfBuzz joins it: the last of " << glyphs.size()
                        << " pieces is " << (glyphs.empty() ? 0 : glyphs.back().w) << " x "
                        << (glyphs.empty() ? 0 : glyphs.back().h) << ", alike " << like << ", the reference "
                        << want.w << " x " << want.h << "; see " << root_;

    // The Hebrew line in the host's chat field.
    ASSERT_TRUE(at);
    const auto [wx, wy] = *at;
    run({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(main_)});
    ASSERT_TRUE(click(wx + (BOX_X0 + BOX_X1) / 2, wy + (BOX_Y0 + BOX_Y1) / 2));
    ASSERT_TRUE(paste("שלום 123"));
    // The cursor: columns of the theme's green (26, 169, 127); the text: columns of dark ink.
    const auto cursor_green = [](testx::Rgb c) { return c.g > c.r + 80 && c.g > c.b + 20; };
    int cursor = -1, ink_left = -1, ink_right = -1, widest = 0;
    const bool ends = until([&] {
        s = grab();
        cursor = ink_left = ink_right = -1;
        std::vector<bool> ink;
        for (int x = wx + BOX_X0 + 4; x < wx + BOX_X1 - 4; ++x) {
            int green = 0, dark = 0;
            for (int y = wy + BOX_Y0 + 6; y < wy + BOX_Y1 - 6; ++y) {
                green += cursor_green(s.at(x, y));
                dark += !cursor_green(s.at(x, y)) && luma(s.at(x, y)) < 180;
            }
            if (green >= 8 && cursor < 0) cursor = x - wx;
            ink.push_back(dark > 0);
            if (dark > 0) {
                if (ink_left < 0) ink_left = x - wx;
                ink_right = x - wx;
            }
        }
        // The widest blank run inside the text: the space between the digits and the word.
        widest = 0;
        for (int x = ink_left, blank = 0; ink_left >= 0 && x <= ink_right; ++x) {
            blank = ink[x - BOX_X0 - 4] ? 0 : blank + 1;
            widest = std::max(widest, blank);
        }
        return cursor >= 0 && ink_left >= 0 && cursor >= ink_left - 4 && cursor <= ink_left + 1 &&
               widest >= 3;
    });
    save_main(s, wx, wy, "hebrew-cursor.png");
    EXPECT_TRUE(ends) << "the cursor stands at " << cursor << ", the text from " << ink_left << " to "
                      << ink_right << " with its widest blank " << widest << " wide; see " << root_;
    EXPECT_TRUE(host_->running()) << logs();
}
