// One-shot capture: monitor choice, grabs of each monitor against a painted pattern, CAP, the X error
// paths, and the image writer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "media/capture.hpp"
#include "media/codec_encoder.hpp"
#include "media/codec_source.hpp"
#include "platform/x11/cursor.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"
#include "support/x11.hpp"

namespace fs = std::filesystem;

namespace {

using testx::TWO_MONITORS;

// Leaves the process-wide statics and QLM_MONITOR as it found them.
class CaptureState : public ::testing::Test {
protected:
    void TearDown() override {
        capture::SELECTED_MONITOR.store(-1);
        capture::store_cap(0, 0, 0, 0);
        unsetenv("QLM_MONITOR");
    }
};

std::vector<capture::Monitor> fake_list(bool with_primary) {
    return {capture::Monitor{"A", 0, 0, 100, 100, false},
            capture::Monitor{"B", 100, 0, 100, 100, with_primary}};
}

// Runs f on a fresh thread, which gets its own X connection (the one-shot capture keeps one per thread).
template <class F> auto on_new_thread(F f) {
    decltype(f()) out;
    std::thread([&] { out = f(); }).join();
    return out;
}

using MonitorIndex = CaptureState;

TEST_F(MonitorIndex, PrecedenceAndEnvironmentParsing) {
    struct Case {
        int32_t selected;
        const char* env; // nullptr = unset
        bool primary_second;
        size_t want;
    };
    const Case cases[] = {
        {0, "1", true, 0},                     // the controller's choice wins over the variable
        {1, "0", false, 1},                    //
        {-1, "1", false, 1},                   // the variable when nothing is selected
        {-1, "+1", false, 1},                  //
        {-1, "0", true, 0},                    //
        {-1, "-1", true, 1},                   // invalid values fall through to the primary
        {-1, " 1", true, 1},                   //
        {-1, "1 ", false, 0},                  //
        {-1, "", true, 1},                     //
        {-1, "+", true, 1},                    //
        {-1, "++1", false, 0},                 //
        {-1, "2", true, 1},                    // not below the count
        {-1, "18446744073709551616", true, 1}, // overflows u64
        {-1, "18446744073709551615", false, 0},
        {-1, "00001", false, 1}, // digits only: leading zeros are digits
        {-1, nullptr, true, 1},  // primary
        {-1, nullptr, false, 0}, // no primary: the first
        {5, nullptr, true, 1},   // a selection beyond the list falls through
        {5, "1", false, 1},      //
        {-7, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        capture::SELECTED_MONITOR.store(c.selected);
        if (c.env)
            setenv("QLM_MONITOR", c.env, 1);
        else
            unsetenv("QLM_MONITOR");
        EXPECT_EQ(capture::monitor_index(fake_list(c.primary_second)), c.want)
            << "selected=" << c.selected << " env=" << (c.env ? c.env : "(unset)")
            << " primary_second=" << c.primary_second;
    }
}

using Grab = CaptureState;

TEST_F(Grab, ListsMonitorsInServerOrderWithPrimary) {
    testx::Xvfb x(3840, 1080, {{"LEFT", 0, 0, 1920, 1080, false}, {"RIGHT", 1920, 0, 1920, 1080, true}});
    ASSERT_NE(x.client(), nullptr);
    auto mons = on_new_thread([] { return capture::list_monitors(); });
    ASSERT_TRUE(mons) << mons.error().chain();
    ASSERT_EQ(mons->size(), 2u);
    // The server lists the primary monitor first.
    EXPECT_EQ((*mons)[0].name, "RIGHT");
    EXPECT_TRUE((*mons)[0].primary);
    EXPECT_EQ(capture::monitor_rect((*mons)[0]), (capture::MonitorRect{1920, 0, 1920, 1080}));
    EXPECT_EQ((*mons)[1].name, "LEFT");
    EXPECT_FALSE((*mons)[1].primary);
    auto chosen = on_new_thread([] { return capture::primary_monitor(); });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "RIGHT");
}

TEST_F(Grab, EachMonitorShowsThePaintedPatternWithOpaqueAlphaAndSetsCap) {
    testx::Xvfb x(3840, 1080, TWO_MONITORS);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 3840, 1080);
    // A pure red block checks the channel order beyond the pattern.
    x.fill_window(2000, 100, 8, 8, testx::Rgb{255, 0, 0});

    struct Case {
        int32_t selected;
        const char* env;
        int left;
    };
    for (const Case c :
         {Case{-1, nullptr, 0}, Case{1, nullptr, 1920}, Case{-1, "1", 1920}, Case{0, "1", 0}}) {
        capture::SELECTED_MONITOR.store(c.selected);
        if (c.env)
            setenv("QLM_MONITOR", c.env, 1);
        else
            unsetenv("QLM_MONITOR");
        auto f = on_new_thread([] { return capture::grab(); });
        ASSERT_TRUE(f) << f.error().chain();
        ASSERT_EQ(f->width, 1920u);
        ASSERT_EQ(f->height, 1080u);
        EXPECT_EQ(capture::CAP.left.load(), c.left);
        EXPECT_EQ(capture::CAP.top.load(), 0);
        EXPECT_EQ(capture::CAP.width.load(), 1920);
        EXPECT_EQ(capture::CAP.height.load(), 1080);
        if (c.left == 0) {
            EXPECT_EQ(testx::pattern_mismatches(*f, 0, 0), 0u);
        } else {
            const uint8_t* red = &f->rgba[(size_t{100} * 1920 + (2000 - 1920)) * 4];
            EXPECT_EQ(red[0], 255);
            EXPECT_EQ(red[1], 0);
            EXPECT_EQ(red[2], 0);
            EXPECT_EQ(red[3], 255);
            // Away from the red block the pattern is intact.
            RgbaFrame top{std::vector<uint8_t>(f->rgba.begin(), f->rgba.begin() + 1920 * 4 * 100), 1920, 100};
            EXPECT_EQ(testx::pattern_mismatches(top, 1920, 0), 0u);
        }
    }
}

TEST_F(Grab, MonitorPastTheRootIsClampedAndCapKeepsTheImageSize) {
    testx::Xvfb x(3840, 1080, {{"MON0", 0, 0, 1920, 1080, true}, {"MON1", 3000, 0, 1920, 1080, false}});
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 3840, 1080);
    capture::SELECTED_MONITOR.store(1);
    auto f = on_new_thread([] { return capture::grab(); });
    ASSERT_TRUE(f) << f.error().chain();
    EXPECT_EQ(f->width, 840u);
    EXPECT_EQ(f->height, 1080u);
    EXPECT_EQ(testx::pattern_mismatches(*f, 3000, 0), 0u);
    EXPECT_EQ(capture::CAP.left.load(), 3000);
    EXPECT_EQ(capture::CAP.width.load(), 840);

    auto off = on_new_thread([] {
        return capture::grab_monitor(capture::Monitor{"X", 5000, 0, 100, 100, false});
    });
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "capture failed: monitor lies outside the screen");
}

TEST_F(Grab, TheEncodersMonitorCaptureFollowsAChangedLayoutWithoutASwitch) {
    testx::Xvfb x(1280, 480, {{"MON0", 0, 0, 640, 480, true}});
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 1280, 480);
    struct Seen {
        uint32_t w = 0, h = 0;
        size_t mismatches = 1;
        int32_t cap_left = -1, cap_width = -1;
    };
    auto seen = on_new_thread([&] {
        std::vector<Seen> out;
        auto screen = codec::system_screen();
        codec::CaptureSource source(*screen, 0, false);
        auto take = [&](int x0) {
            auto a = source.next([] { return false; });
            Seen s;
            if (a.kind == codec::CaptureSource::Answer::Kind::Picture) {
                s = {a.picture->width, a.picture->height, 0, capture::CAP.left.load(), capture::CAP.width.load()};
                RgbaFrame copy = *a.picture;
                s.mismatches = testx::pattern_mismatches(copy, x0, 0);
            }
            out.push_back(s);
        };
        take(0);
        // A resolution change of the same monitor, then a move: both must reach the next picture.
        x.set_monitors({{"MON0", 0, 0, 800, 480, true}});
        take(0);
        x.set_monitors({{"MON0", 400, 0, 640, 480, true}});
        take(400);
        return out;
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].w, 640u);
    EXPECT_EQ(seen[1].w, 800u) << "the new resolution, not the rectangle listed first";
    EXPECT_EQ(seen[1].h, 480u);
    EXPECT_EQ(seen[1].cap_width, 800);
    EXPECT_EQ(seen[2].w, 640u);
    EXPECT_EQ(seen[2].cap_left, 400) << "the pointer overlay maps against the moved monitor";
    // The pictures show their own part of the screen; only the drawn-in pointer differs.
    for (const auto& s : seen) EXPECT_LT(s.mismatches, 300u);
}

TEST_F(Grab, APointerWithABlankCursorCountsAsHiddenUntilItShowsAgain) {
    testx::Xvfb x(640, 480);
    ASSERT_NE(x.client(), nullptr);
    x.warp_pointer(100, 100);
    Display* d = x.client();
    // What a program does to hide the pointer over its window: a cursor without a single pixel.
    Pixmap empty = XCreatePixmap(d, DefaultRootWindow(d), 1, 1, 1);
    XColor black{};
    Cursor blank = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
    Window w = x.fill_window(0, 0, 320, 240, {10, 20, 30});
    XDefineCursor(d, w, blank);
    x.warp_pointer(400, 400);

    auto seen = on_new_thread([&] {
        std::vector<bool> out;
        auto screen = codec::system_screen();
        auto shown = [&](bool want) {
            bool now = !want;
            for (int i = 0; i < 100 && now != want; ++i) {
                now = screen->pointer().has_value();
                if (now != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            out.push_back(now);
        };
        shown(true);
        x.warp_pointer(100, 100); // over the window with the blank cursor
        shown(false);
        x.warp_pointer(400, 400);
        shown(true);
        return out;
    });
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    XFreeCursor(d, blank);
    XFreePixmap(d, empty);
}

TEST_F(Grab, ServerErrorBecomesAnErrorValueNotAnExit) {
    testx::Xvfb x(1920, 1080);
    ASSERT_NE(x.client(), nullptr);
    auto d = platform::x11::open_display();
    ASSERT_TRUE(d);
    auto img = platform::x11::get_root_image(d->get(), capture::MonitorRect{1800, 0, 400, 100});
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find("BadMatch"), std::string::npos) << img.error().message();
    // The connection is still usable afterwards.
    auto ok = platform::x11::get_root_image(d->get(), capture::MonitorRect{0, 0, 10, 10});
    EXPECT_TRUE(ok);
}

// The one-shot grab reads through a shared-memory segment, or through XGetImage where the server has
// no MIT-SHM; either way its picture is the one a plain XGetImage gives, byte for byte: for both
// monitors (one segment, two places), a rectangle at the screen's corner and back to the first size.
TEST_F(Grab, SharedMemoryAndPlainReadsGiveIdenticalPictures) {
    using platform::x11::RootRead;
    struct Server {
        std::vector<std::string> args;
        RootRead want;
    };
    const std::vector<capture::MonitorRect> rects = {
        {0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {3507, 1003, 333, 77}, {1, 2, 3, 1}, {0, 0, 1920, 1080}};
    for (const Server& srv : {Server{{}, RootRead::SharedMemory}, Server{{"-extension", "MIT-SHM"}, RootRead::GetImage}}) {
        SCOPED_TRACE(srv.args.empty() ? "with MIT-SHM" : "without MIT-SHM");
        testx::Xvfb x(3840, 1080, TWO_MONITORS, srv.args);
        ASSERT_NE(x.client(), nullptr);
        x.paint_pattern(0, 0, 3840, 1080);
        struct Seen {
            Result<RootRead> how;
            bool identical = false;
            size_t mismatches = 1;
        };
        auto seen = on_new_thread([&] {
            std::vector<Seen> out;
            auto d = platform::x11::thread_display();
            if (!d) return out;
            RgbaFrame pic; // reused across the reads, as the encoder thread's pool does
            for (const auto& r : rects) {
                Seen s{platform::x11::read_root_image(*d, r, pic)};
                auto plain = platform::x11::get_root_image(*d, r);
                s.identical = plain && pic.width == plain->width && pic.height == plain->height &&
                              pic.rgba == plain->rgba;
                s.mismatches = testx::pattern_mismatches(pic, r.x, r.y);
                out.push_back(std::move(s));
            }
            return out;
        });
        ASSERT_EQ(seen.size(), rects.size());
        for (size_t i = 0; i < rects.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(seen[i].how) << seen[i].how.error().chain();
            EXPECT_EQ(*seen[i].how, srv.want);
            EXPECT_TRUE(seen[i].identical);
            EXPECT_EQ(seen[i].mismatches, 0u);
        }
    }
}

// A stream must not allocate a picture per frame: the capture buffer of one pass comes back for a
// later one, with and without the downscale.
TEST_F(Grab, TheEncodersCaptureReusesItsPictureBuffers) {
    testx::Xvfb x(1280, 480, {{"MON0", 0, 0, 1280, 480, true}});
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 1280, 480);
    for (auto [max_width, duplication] : {std::pair{0u, false}, {640u, false}, {0u, true}}) {
        SCOPED_TRACE(testing::Message() << max_width << (duplication ? " duplication" : " one-shot"));
        auto buffers = on_new_thread([&] {
            std::vector<const uint8_t*> out;
            auto screen = codec::system_screen();
            codec::CaptureSource source(*screen, max_width, duplication);
            for (int pass = 0; pass < 4; ++pass) {
                // The duplication answers only changes.
                if (duplication) x.paint_pattern(0, 0, 64 + 64 * pass, 64);
                auto a = source.next([] { return false; });
                out.push_back(a.kind == codec::CaptureSource::Answer::Kind::Picture ? a.picture->rgba.data()
                                                                                     : nullptr);
            }
            return out;
        });
        ASSERT_EQ(buffers.size(), 4u);
        for (auto* b : buffers) ASSERT_NE(b, nullptr);
        // The kept picture of a pass goes back to the pool when the next one replaces it.
        EXPECT_EQ(buffers[2], buffers[0]);
        EXPECT_EQ(buffers[3], buffers[1]);
    }
}

TEST_F(Grab, NoDisplayNamesWhatIsMissing) {
    const char* old = std::getenv("DISPLAY");
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    auto none = on_new_thread([] { return capture::grab(); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "enumerate monitors: no X display: DISPLAY is not set");
    setenv("DISPLAY", ":9876", 1);
    auto bad = on_new_thread([] { return capture::grab_monitor(capture::Monitor{"M", 0, 0, 10, 10, true}); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "capture failed: cannot open display :9876");
    auto cap_untouched = capture::CAP.width.load();
    EXPECT_EQ(cap_untouched, 0);
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST_F(Grab, LostServerIsAnErrorAndAReconnectRecovers) {
    auto f = on_new_thread([] {
        Result<RgbaFrame> first, after_loss, after_restart;
        {
            testx::Xvfb x(640, 480);
            x.paint_pattern(0, 0, 640, 480);
            first = capture::grab();
            x.kill_server();
            after_loss = capture::grab();
        }
        testx::Xvfb y(640, 480);
        y.paint_pattern(0, 0, 640, 480);
        after_restart = capture::grab();
        return std::vector<Result<RgbaFrame>>{first, after_loss, after_restart};
    });
    ASSERT_TRUE(f[0]) << f[0].error().chain();
    EXPECT_EQ(testx::pattern_mismatches(*f[0], 0, 0), 0u);
    ASSERT_FALSE(f[1]);
    EXPECT_TRUE(f[1].error().chain().starts_with("enumerate monitors: ")) << f[1].error().chain();
    ASSERT_TRUE(f[2]) << f[2].error().chain();
    EXPECT_EQ(testx::pattern_mismatches(*f[2], 0, 0), 0u);
}

TEST_F(Grab, PointerAndCursorShapeFollowTheWarpedPointer) {
    testx::Xvfb x(3840, 1080, TWO_MONITORS);
    ASSERT_NE(x.client(), nullptr);
    x.warp_pointer(2500, 333);
    auto d = platform::x11::open_display();
    ASSERT_TRUE(d);
    EXPECT_EQ(platform::x11::pointer_position(d->get()), (platform::x11::PointerPos{2500, 333}));
    auto c = platform::x11::cursor_image(d->get());
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_EQ(c->x, 2500);
    EXPECT_EQ(c->y, 333);
    ASSERT_GT(c->width, 0u);
    ASSERT_GT(c->height, 0u);
    EXPECT_EQ(c->rgba.size(), size_t{c->width} * c->height * 4);
    EXPECT_LT(static_cast<uint32_t>(c->xhot), c->width);
    EXPECT_LT(static_cast<uint32_t>(c->yhot), c->height);
}

// --- image writer ---------------------------------------------------------------------------------

class SavePng : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-capture-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static RgbaFrame sample(uint32_t w, uint32_t h) {
        RgbaFrame f{std::vector<uint8_t>(size_t{w} * h * 4), w, h};
        for (size_t i = 0; i < f.rgba.size(); ++i)
            f.rgba[i] = static_cast<uint8_t>(i * 31 + i / 4);
        return f;
    }
    fs::path dir_;
};

TEST_F(SavePng, RoundTripKeepsEveryByteIncludingAlpha) {
    RgbaFrame f = sample(37, 21);
    for (const char* name : {"shot.png", "SHOT.PNG"}) {
        fs::path p = dir_ / name;
        ASSERT_TRUE(capture::save_png(f, p)) << name;
        int w = 0, h = 0, n = 0;
        uint8_t* px = stbi_load(p.c_str(), &w, &h, &n, 4);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 21);
        EXPECT_EQ(std::vector<uint8_t>(px, px + f.rgba.size()), f.rgba) << name;
        stbi_image_free(px);
    }
}

TEST_F(SavePng, OtherKnownFormatsDecodeAtTheRightSize) {
    RgbaFrame f = sample(16, 9);
    for (const char* name : {"a.jpg", "b.JPEG", "c.bmp"}) {
        fs::path p = dir_ / name;
        ASSERT_TRUE(capture::save_png(f, p)) << name;
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(stbi_info(p.c_str(), &w, &h, &n)) << name;
        EXPECT_EQ(w, 16);
        EXPECT_EQ(h, 9);
    }
}

TEST_F(SavePng, ExistingFileIsReplaced) {
    fs::path p = dir_ / "out.png";
    { std::ofstream(p) << std::string(100000, 'x'); }
    ASSERT_TRUE(capture::save_png(sample(2, 2), p));
    int w = 0, h = 0, n = 0;
    EXPECT_TRUE(stbi_info(p.c_str(), &w, &h, &n));
    EXPECT_LT(fs::file_size(p), 1000u);
}

TEST_F(SavePng, FailuresWriteNothing) {
    RgbaFrame good = sample(4, 4);
    RgbaFrame short_buf = good;
    short_buf.rgba.pop_back();
    RgbaFrame overflow{{}, 0xffffffffu, 0xffffffffu};

    struct Case {
        const RgbaFrame* frame;
        fs::path path;
        std::string error_start;
    };
    const Case cases[] = {
        {&short_buf, dir_ / "short.png", "frame buffer size mismatch"},
        {&overflow, dir_ / "huge.png", "frame buffer size mismatch"},
        {&good, dir_ / "shot.gif2", "unsupported image file extension: "},
        {&good, dir_ / "noext", "unsupported image file extension: "},
        {&good, dir_ / "missing" / "shot.png", (dir_ / "missing" / "shot.png").string() + ": No such file"},
    };
    for (const auto& c : cases) {
        auto r = capture::save_png(*c.frame, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
        EXPECT_FALSE(fs::exists(c.path)) << c.path;
    }
    // A longer buffer is fine: only the picture's bytes are used.
    RgbaFrame longer = good;
    longer.rgba.resize(longer.rgba.size() + 10, 7);
    EXPECT_TRUE(capture::save_png(longer, dir_ / "longer.png"));
}

} // namespace
