// Change-driven capture: nothing on a still screen, a picture after damage or a pointer move, output
// choice and CAP, the duplication retry rules on a fake device, and access lost with recovery.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "media/capture_dxgi.hpp"
#include "media/codec_encoder.hpp"
#include "media/codec_source.hpp"
#include "support/x11.hpp"

using namespace std::chrono_literals;
using capture_dxgi::Acquired;
using capture_dxgi::DxgiCapturer;

namespace {

using testx::TWO_MONITORS;

class Dxgi : public ::testing::Test {
protected:
    void TearDown() override {
        capture::SELECTED_MONITOR.store(-1);
        capture::store_cap(0, 0, 0, 0);
    }
};

// Polls until a picture or an error arrives; at most `polls` waits.
Result<std::optional<RgbaFrame>> poll_until_not_empty(DxgiCapturer& cap, int polls = 60) {
    for (int i = 0; i < polls; ++i) {
        auto r = cap.next_frame();
        if (!r || *r) return r;
    }
    return std::optional<RgbaFrame>();
}

testx::Rgb pixel(const RgbaFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = &f.rgba[(size_t{y} * f.width + x) * 4];
    return testx::Rgb{p[0], p[1], p[2]};
}

// On two monitors each pass asks for the damage's bounds first; where the monitor is the whole root,
// the picture comes with them, also when the notice at the start brings an empty region.
TEST_F(Dxgi, StillScreenGivesNothingDamageAndPointerMovesGivePictures) {
    struct Layout {
        const char* name;
        int width;
        std::vector<testx::MonitorSpec> monitors;
    };
    for (const Layout& l : {Layout{"two monitors", 3840, TWO_MONITORS}, Layout{"one monitor", 1920, {}}}) {
        SCOPED_TRACE(l.name);
        testx::Xvfb x(l.width, 1080, l.monitors);
        ASSERT_NE(x.client(), nullptr);
        x.paint_pattern(0, 0, l.width, 1080);
        x.warp_pointer(100, 100);
        auto cap = DxgiCapturer::create();
        ASSERT_TRUE(cap) << cap.error().chain();

        // Still screen: every wait expires, and so does a look without a wait.
        for (int i = 0; i < 5; ++i) {
            auto r = i == 4 ? cap->next_frame(0ms) : cap->next_frame();
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_FALSE(*r) << "picture from a still screen";
        }

        // Damage on the duplicated output: the next picture shows it over the pattern.
        x.fill_window(500, 400, 200, 100, testx::Rgb{10, 200, 30});
        auto r = poll_until_not_empty(*cap);
        ASSERT_TRUE(r) << r.error().chain();
        ASSERT_TRUE(*r) << "no picture after damage";
        const RgbaFrame& f = **r;
        ASSERT_EQ(f.width, 1920u);
        ASSERT_EQ(f.height, 1080u);
        EXPECT_EQ(pixel(f, 550, 450), (testx::Rgb{10, 200, 30}));
        EXPECT_EQ(pixel(f, 100, 900), testx::pattern_at(100, 900));
        EXPECT_EQ(f.rgba[3], 255);
        // The damage was consumed: still again.
        auto again = cap->next_frame();
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);

        // The same where the picture lies, as the conversion to I420 reads it.
        x.fill_window(0, 1000, 40, 80, testx::Rgb{200, 20, 90});
        std::optional<BgrxView> v;
        for (int i = 0; i < 60 && !v; ++i) {
            auto got = cap->next_view(capture_dxgi::ACQUIRE_TIMEOUT);
            ASSERT_TRUE(got) << got.error().chain();
            v = *got;
        }
        ASSERT_TRUE(v) << "no view after damage";
        ASSERT_EQ(v->width, 1920u);
        const uint8_t* px = v->data + 1050 * v->stride + 20 * 4;
        EXPECT_EQ((testx::Rgb{px[2], px[1], px[0]}), (testx::Rgb{200, 20, 90}));
        px = v->data + 450 * v->stride + 550 * 4;
        EXPECT_EQ((testx::Rgb{px[2], px[1], px[0]}), (testx::Rgb{10, 200, 30}));

        if (!l.monitors.empty()) {
            // Damage on the other monitor only does not wake this output.
            x.fill_window(2500, 400, 50, 50, testx::Rgb{1, 2, 3});
            for (int i = 0; i < 3; ++i) {
                auto other = cap->next_frame();
                ASSERT_TRUE(other);
                EXPECT_FALSE(*other) << "picture for damage on another monitor";
            }
        }

        // A pointer move yields a picture although nothing was drawn (X pictures hold no cursor).
        x.warp_pointer(300, 300);
        auto moved = poll_until_not_empty(*cap, 3);
        ASSERT_TRUE(moved) << moved.error().chain();
        ASSERT_TRUE(*moved) << "no picture after a pointer move";
        EXPECT_EQ(testx::pattern_mismatches(
                      RgbaFrame{std::vector<uint8_t>((*moved)->rgba.begin(),
                                                     (*moved)->rgba.begin() + 1920 * 4 * 300),
                                1920, 300},
                      0, 0),
                  0u);
    }
}

TEST_F(Dxgi, OutputChoiceAndCap) {
    testx::Xvfb x(3840, 1080, TWO_MONITORS);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 3840, 1080);
    struct Case {
        int32_t selected;
        int left;
    };
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 1920}, Case{7, 0}}) {
        capture::SELECTED_MONITOR.store(c.selected);
        capture::store_cap(0, 0, 0, 0);
        auto cap = DxgiCapturer::create();
        ASSERT_TRUE(cap) << cap.error().chain();
        EXPECT_EQ(capture::CAP.left.load(), c.left) << c.selected;
        EXPECT_EQ(capture::CAP.top.load(), 0);
        EXPECT_EQ(capture::CAP.width.load(), 1920);
        EXPECT_EQ(capture::CAP.height.load(), 1080);
        // The pointer move makes the duplication deliver the whole output.
        x.warp_pointer(c.left + 10 + c.selected + 1, 20);
        auto r = poll_until_not_empty(*cap, 3);
        ASSERT_TRUE(r && *r) << c.selected;
        EXPECT_EQ(testx::pattern_mismatches(**r, c.left, 0), 0u) << c.selected;
    }
}

// The encoder thread's duplication path on the real screen, with QLM_MONITOR naming the second
// monitor, which the one-shot prime capture follows and the duplication does not: the pointer must be
// mapped through the duplicated output, in the repeat of the prime picture and in a fresh picture.
// A source handing out I420 straight from the capture's buffer gives the very bytes of converting
// the RGBA source's picture.
TEST_F(Dxgi, DuplicationPathDrawsThePointerWhereItIsWhateverTheMonitorVariable) {
    testx::Xvfb x(3840, 1080, TWO_MONITORS);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 3840, 1080);
    x.warp_pointer(100, 100);
    ::setenv("QLM_MONITOR", "1", 1);
    auto screen = codec::system_screen();
    codec::CaptureSource rgba(*screen, 0, true), yuv(*screen, 0, true, true);
    ::unsetenv("QLM_MONITOR");
    EXPECT_EQ(capture::CAP.left.load(), 0);
    EXPECT_EQ(capture::CAP.width.load(), 1920);

    // The arrow's tip is black and the cell diagonally inside it white, whatever lies beneath.
    auto arrow_at = [](const RgbaFrame& f, uint32_t x0, uint32_t y0) {
        return pixel(f, x0, y0) == testx::Rgb{0, 0, 0} &&
               pixel(f, x0 + 1, y0 + 2) == testx::Rgb{255, 255, 255};
    };
    auto first = rgba.next([] { return true; });
    ASSERT_EQ(first.kind, codec::CaptureSource::Answer::Kind::Picture);
    ASSERT_NE(first.picture, nullptr);
    EXPECT_TRUE(arrow_at(*first.picture, 100, 100)) << "no pointer in the repeat of the prime picture";

    x.fill_window(600, 500, 100, 100, testx::Rgb{10, 200, 30});
    auto fresh_of = [](codec::CaptureSource& s) {
        for (int i = 0; i < 200; ++i) {
            auto a = s.next([] { return false; });
            if (a.kind == codec::CaptureSource::Answer::Kind::Picture) return a;
        }
        return codec::CaptureSource::Answer{};
    };
    const auto a = fresh_of(rgba);
    ASSERT_NE(a.picture, nullptr) << "no picture after damage";
    ASSERT_EQ(a.picture->width, 1920u);
    EXPECT_EQ(pixel(*a.picture, 650, 550), (testx::Rgb{10, 200, 30}));
    EXPECT_TRUE(arrow_at(*a.picture, 100, 100)) << "no pointer in the duplicated picture";

    const auto b = fresh_of(yuv);
    ASSERT_NE(b.yuv, nullptr) << "no I420 picture after damage";
    const codec::I420 want = codec::rgba_to_i420(*a.picture, codec::MIN_ENCODED_SIDE);
    ASSERT_EQ(b.yuv->width, want.width);
    ASSERT_EQ(b.yuv->height, want.height);
    EXPECT_TRUE(b.yuv->data == want.data);
}

// An X server without DAMAGE cannot tell changes: the capture on change is unavailable and the source
// captures the monitor at every call instead, changed or not.
TEST_F(Dxgi, WithoutDamageTheCaptureOnChangeFallsBackToTheMonitorCapture) {
    testx::Xvfb x(640, 480, {}, {"-extension", "DAMAGE"});
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 640, 480);
    x.warp_pointer(600, 450);
    auto screen = codec::system_screen();
    codec::CaptureSource source(*screen, 0, true, true);
    for (int i = 0; i < 3; ++i) {
        auto a = source.next([] { return false; });
        ASSERT_EQ(a.kind, codec::CaptureSource::Answer::Kind::Picture) << i;
        ASSERT_NE(a.picture, nullptr) << "a fresh RGBA capture of the monitor";
        ASSERT_EQ(a.picture->width, 640u);
        EXPECT_EQ(pixel(*a.picture, 10, 10), testx::pattern_at(10, 10));
    }
}

TEST_F(Dxgi, SingleMonitorUsesOutputZeroForAnySelection) {
    testx::Xvfb x(1920, 1080);
    ASSERT_NE(x.client(), nullptr);
    for (int32_t sel : {-1, 0, 1}) {
        capture::SELECTED_MONITOR.store(sel);
        capture::store_cap(9, 9, 9, 9);
        auto cap = DxgiCapturer::create();
        ASSERT_TRUE(cap) << cap.error().chain();
        EXPECT_EQ(capture::CAP.left.load(), 0);
        EXPECT_EQ(capture::CAP.top.load(), 0);
        EXPECT_EQ(capture::CAP.width.load(), 1920);
        EXPECT_EQ(capture::CAP.height.load(), 1080);
    }
}

TEST_F(Dxgi, GrabOneOnAStillScreenTimesOut) {
    testx::Xvfb x(640, 480);
    ASSERT_NE(x.client(), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    auto r = capture_dxgi::grab_one();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no changed frame captured within timeout");
    EXPECT_GT(took, 500ms); // sixty waits, not one
}

TEST_F(Dxgi, LayoutChangeIsAccessLostAndANewCapturerRecovers) {
    testx::Xvfb x(3840, 1080, TWO_MONITORS);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 3840, 1080);
    capture::SELECTED_MONITOR.store(1);
    auto cap = DxgiCapturer::create();
    ASSERT_TRUE(cap) << cap.error().chain();
    auto still = cap->next_frame();
    ASSERT_TRUE(still);

    // The second monitor shrinks and moves.
    x.set_monitors({{"MON0", 0, 0, 1920, 1080, true}, {"MON1", 2240, 0, 1280, 720, false}});
    auto lost = poll_until_not_empty(*cap, 10);
    ASSERT_FALSE(lost) << "no access lost after the layout changed";
    EXPECT_EQ(lost.error().message(), "access lost");

    auto fresh = DxgiCapturer::create();
    ASSERT_TRUE(fresh) << fresh.error().chain();
    EXPECT_EQ(capture::CAP.left.load(), 2240);
    EXPECT_EQ(capture::CAP.width.load(), 1280);
    EXPECT_EQ(capture::CAP.height.load(), 720);
    x.warp_pointer(2300, 50);
    auto r = poll_until_not_empty(*fresh, 3);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->width, 1280u);
    EXPECT_EQ((*r)->height, 720u);
    EXPECT_EQ(testx::pattern_mismatches(**r, 2240, 0), 0u);
}

// The refresh before a rebuild and the new capturer look at the layout one after the other; a user's
// display settings may change it in between. A capturer whose output is not the area of that refresh
// hands the output out at once, still screen or not: nothing else would ever replace the refresh.
TEST_F(Dxgi, ACapturerOfAnotherAreaThanTheLastCaptureDeliversItAtOnce) {
    struct Case {
        const char* what;
        std::vector<testx::MonitorSpec> after_refresh;
        bool picture;
    };
    const std::vector<testx::MonitorSpec> first{{"MON0", 0, 0, 640, 480, true}};
    testx::Xvfb x(1280, 480);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 1280, 480);
    x.warp_pointer(1200, 400);
    for (const Case& c : {Case{"layout kept", first, false},
                          Case{"monitor redefined", {{"MON0", 0, 0, 960, 480, true}}, true}}) {
        x.set_monitors(first);
        auto refresh = capture::grab();
        ASSERT_TRUE(refresh) << refresh.error().chain();
        ASSERT_EQ(refresh->width, 640u);
        x.set_monitors(c.after_refresh);
        auto cap = DxgiCapturer::create();
        ASSERT_TRUE(cap) << cap.error().chain();
        auto r = cap->next_frame();
        ASSERT_TRUE(r) << r.error().chain();
        ASSERT_EQ(r->has_value(), c.picture) << c.what;
        if (!c.picture) continue;
        EXPECT_EQ((*r)->width, 960u);
        EXPECT_EQ(testx::pattern_mismatches(**r, 0, 0), 0u);
        auto again = cap->next_frame();
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again) << "owed once, not at every acquisition";
    }
}

TEST_F(Dxgi, LostDisplayIsAccessLostAndTheProcessLivesOn) {
    std::optional<testx::Xvfb> x;
    x.emplace(640, 480);
    ASSERT_NE(x->client(), nullptr);
    std::string name = x->display_name();
    auto cap = DxgiCapturer::create();
    ASSERT_TRUE(cap) << cap.error().chain();
    x->kill_server();
    auto r = cap->next_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "access lost");
    // Polled again (callers should not, but it must stay safe).
    EXPECT_FALSE(cap->next_frame());
    x.reset();
    setenv("DISPLAY", name.c_str(), 1);
    auto none = DxgiCapturer::create();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "D3D11CreateDevice: cannot open display " + name);
}

// --- the duplication rules on a fake device ---------------------------------------------------

struct FakeScript {
    int busy_answers = 0;                                // "busy" this many times, then success
    std::string fail{};                                  // a non-busy failure instead
    std::vector<std::pair<uint32_t, uint32_t>> frames{}; // sizes of the pictures to deliver, in order
    int duplicate_calls = 0;
    std::vector<uint32_t> enum_calls{};
    uint32_t outputs = 1;
};

class FakeDuplication final : public capture_dxgi::Duplication {
public:
    explicit FakeDuplication(FakeScript& s) : s_(s) {}
    Acquired acquire_next_frame(std::chrono::milliseconds) override {
        if (next_ >= s_.frames.size()) return Acquired{Acquired::Outcome::Timeout, {}, {}, {}};
        auto [w, h] = s_.frames[next_++];
        return Acquired{
            Acquired::Outcome::Frame, RgbaFrame{std::vector<uint8_t>(size_t{w} * h * 4, 255), w, h}, {}, {}};
    }

private:
    FakeScript& s_;
    size_t next_ = 0;
};

class FakeOutput final : public capture_dxgi::Output {
public:
    FakeOutput(FakeScript& s, uint32_t index) : s_(s), index_(index) {}
    Result<capture_dxgi::OutputDesc> desc() override {
        int32_t left = -1280 + static_cast<int32_t>(index_) * 3000;
        return capture_dxgi::OutputDesc{left, -200, left + 1280, 824};
    }
    capture_dxgi::DuplicateResult duplicate() override {
        ++s_.duplicate_calls;
        if (!s_.fail.empty()) return {nullptr, false, s_.fail};
        if (s_.busy_answers > 0) {
            --s_.busy_answers;
            return {nullptr, true, {}};
        }
        return {std::make_unique<FakeDuplication>(s_), false, {}};
    }

private:
    FakeScript& s_;
    uint32_t index_;
};

class FakeDevice final : public capture_dxgi::Device {
public:
    explicit FakeDevice(FakeScript& s) : s_(s) {}
    std::unique_ptr<capture_dxgi::Output> enum_output(uint32_t index) override {
        s_.enum_calls.push_back(index);
        if (index >= s_.outputs) return nullptr;
        return std::make_unique<FakeOutput>(s_, index);
    }

private:
    FakeScript& s_;
};

capture_dxgi::DeviceFactory fake(FakeScript& s) {
    return
        [&s]() -> Result<std::unique_ptr<capture_dxgi::Device>> { return std::make_unique<FakeDevice>(s); };
}

TEST_F(Dxgi, BusyDuplicationIsRetriedTwelveTimes) {
    FakeScript always{.busy_answers = 1000};
    auto t0 = std::chrono::steady_clock::now();
    auto r = DxgiCapturer::create(fake(always));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DuplicateOutput: still busy after retries");
    EXPECT_EQ(always.duplicate_calls, 12);
    EXPECT_GE(took, 12 * 50ms);

    FakeScript briefly{.busy_answers = 3};
    auto ok = DxgiCapturer::create(fake(briefly));
    EXPECT_TRUE(ok);
    EXPECT_EQ(briefly.duplicate_calls, 4);

    FakeScript broken{.fail = "the output is gone"};
    auto bad = DxgiCapturer::create(fake(broken));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "DuplicateOutput: the output is gone");
    EXPECT_EQ(broken.duplicate_calls, 1);
}

TEST_F(Dxgi, MissingOutputFallsBackToOutputZeroAndCapTakesNegativeOrigins) {
    FakeScript s{.outputs = 1};
    capture::SELECTED_MONITOR.store(2);
    auto r = DxgiCapturer::create(fake(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.enum_calls, (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(capture::CAP.left.load(), -1280);
    EXPECT_EQ(capture::CAP.top.load(), -200);
    EXPECT_EQ(capture::CAP.width.load(), 1280);
    EXPECT_EQ(capture::CAP.height.load(), 1024);
}

TEST_F(Dxgi, DeviceFailureIsReportedWithItsReason) {
    auto r = DxgiCapturer::create([]() -> Result<std::unique_ptr<capture_dxgi::Device>> {
        return util::fail("cannot open display :77");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "D3D11CreateDevice: cannot open display :77");
    auto g = capture_dxgi::grab_one([]() -> Result<std::unique_ptr<capture_dxgi::Device>> {
        return std::unique_ptr<capture_dxgi::Device>();
    });
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "no D3D11 device");
}

TEST_F(Dxgi, PictureOfAnotherSizeThanTheFirstIsAccessLost) {
    FakeScript s{.frames = {{4, 4}, {4, 4}, {8, 4}}};
    auto cap = DxgiCapturer::create(fake(s));
    ASSERT_TRUE(cap);
    for (int i = 0; i < 2; ++i) {
        auto r = cap->next_frame();
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->width, 4u);
    }
    auto resized = cap->next_frame();
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().message(), "access lost");
}

TEST_F(Dxgi, GrabOneReturnsTheFirstPicture) {
    FakeScript s{.frames = {{6, 2}}};
    auto r = capture_dxgi::grab_one(fake(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 6u);
    EXPECT_EQ(r->height, 2u);
    EXPECT_EQ(r->rgba.size(), 6u * 2 * 4);
}

} // namespace
