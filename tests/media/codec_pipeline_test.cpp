// Pictures through the encoder thread and the decoder thread, as a host and a controller would pass
// them: scripted desktop scenes, and the real screen when a display is there.
#include "media/codec_encoder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include <boost/asio/io_context.hpp>

#include "support/scenes.hpp"

namespace {

using namespace std::chrono_literals;
using scenes::Scene;

class ScriptClock : public codec::EncoderClock {
public:
    time_point t = time_point{} + 1000h;
    std::function<void()> on_sleep;
    time_point now() override { return t; }
    void sleep(std::chrono::steady_clock::duration d) override {
        t += d;
        if (on_sleep) on_sleep();
    }
};

// A monitor showing one scene; every capture is the scene's next picture.
class SceneScreen : public codec::Screen {
public:
    SceneScreen(Scene s, std::uint32_t w, std::uint32_t h) : scene_(s), w_(w), h_(h) {}
    std::vector<RgbaFrame> shown;

    Result<RgbaFrame> grab() override { return grab_monitor({}); }
    Result<capture::Monitor> primary_monitor() override { return capture::Monitor{"SCENE", 0, 0, int(w_), int(h_), true}; }
    capture::MonitorRect monitor_rect(const capture::Monitor& m) override { return {m.x, m.y, m.width, m.height}; }
    Result<RgbaFrame> grab_monitor(const capture::Monitor&) override {
        shown.push_back(scenes::frame(scene_, w_, h_, int(shown.size())));
        return shown.back();
    }
    Result<std::unique_ptr<codec::Duplication>> open_duplication() override { return util::fail("none"); }
    std::optional<codec::Pointer> pointer() override { return std::nullopt; }

private:
    Scene scene_;
    std::uint32_t w_, h_;
};

TEST(Pipeline, SceneRoundTripKeepsNewestPicture) {
    for (Scene s : {Scene::Typing, Scene::Scroll, Scene::MovingWindow}) {
        SCOPED_TRACE(int(s));
        boost::asio::io_context io;
        auto ch = util::make_channel<EncodedFrame>(io.get_executor());
        auto closed = std::make_shared<std::atomic<bool>>(false);
        auto authenticated = std::make_shared<std::atomic<bool>>(true);
        auto target = std::make_shared<std::atomic<std::uint32_t>>(4'000'000);
        auto keyframe = std::make_shared<std::atomic<bool>>(false);
        auto need_keyframe = std::make_shared<std::atomic<bool>>(false);
        FrameSlot slot;

        // The decoder checks on every repaint that the slot moved on to a newer picture.
        std::atomic<int> paints = 0;
        std::atomic<std::uint64_t> last_sum = 0;
        std::atomic<int> unchanged = 0;
        auto decoder = std::async(std::launch::async, [&] {
            codec::run_decoder(ch, slot, [&] {
                ++paints;
                const std::uint64_t sum = slot.read([](const std::optional<RgbaFrame>& f) {
                    std::uint64_t h = 1469598103934665603ull;
                    for (std::size_t i = 0; i < f->rgba.size(); i += 97) h = (h ^ f->rgba[i]) * 1099511628211ull;
                    return h;
                });
                if (sum == last_sum.exchange(sum)) ++unchanged;
            }, need_keyframe);
        });

        SceneScreen screen(s, 1280, 720);
        ScriptClock clock;
        int passes = 0;
        clock.on_sleep = [&] {
            if (++passes >= 40) closed->store(true);
        };
        auto units = util::make_channel<CapturedUnit>(io.get_executor());
        codec::run_encoder({true, units, closed, authenticated,
                            QualityProfile{33, 4'000'000, 30, 0, 80, false}, target, keyframe},
                           screen, clock, codec::openh264_factory());
        while (auto u = units->try_recv())
            ch->send(std::move(u->bytes));
        ch->close();
        ASSERT_EQ(decoder.wait_for(30s), std::future_status::ready);

        ASSERT_EQ(screen.shown.size(), 40u);
        EXPECT_GE(paints.load(), 30) << "pictures skipped by rate control are the only ones missing";
        EXPECT_LE(unchanged.load(), 1);
        EXPECT_FALSE(need_keyframe->load());
        const auto pic = slot.snapshot();
        ASSERT_TRUE(pic.has_value());
        ASSERT_EQ(pic->width, 1280u);
        ASSERT_EQ(pic->height, 720u);
        // The slot holds the newest picture (or the one before it if rate control skipped the last).
        const double last = scenes::psnr(screen.shown[39], *pic), prev = scenes::psnr(screen.shown[38], *pic);
        EXPECT_GT(std::max(last, prev), 32.0);
        if (s != Scene::Typing) {
            EXPECT_GT(std::max(last, prev), scenes::psnr(screen.shown[30], *pic) + 3.0);
        }
    }
}

// The real thread on the real screen: needs a display (scripts/run-in-env gives one).
TEST(Pipeline, RealScreenStreamsAfterAdmission) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    ::unsetenv("QLM_CAPTURE");
    for (const char* capture_mode : {"gdi", "dxgi"}) {
        SCOPED_TRACE(capture_mode);
        ::setenv("QLM_CAPTURE", capture_mode, 1);
        boost::asio::io_context io;
        auto ch = util::make_channel<CapturedUnit>(io.get_executor());
        auto closed = std::make_shared<std::atomic<bool>>(false);
        auto authenticated = std::make_shared<std::atomic<bool>>(false);
        auto target = std::make_shared<std::atomic<std::uint32_t>>(3'000'000);
        auto keyframe = std::make_shared<std::atomic<bool>>(false);
        codec::spawn_encoder(true, ch, closed, authenticated, QualityProfile{40, 3'000'000, 25, 1280, 80, false},
                             target, keyframe);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(ch->size(), 0u) << "nothing before admission";
        authenticated->store(true);

        auto dec = codec::H264Decoder::create();
        ASSERT_TRUE(dec.has_value());
        int pictures = 0;
        for (int i = 0; i < 200 && pictures < 3; ++i) {
            auto got = ch->recv_blocking(100ms);
            if (!got || got->bytes.size() <= 1) continue;
            const EncodedFrame* u = &got->bytes;
            ASSERT_EQ((*u)[0], FRAME_TAG_H264);
            if (auto pic = codec::decode_h264(*dec, std::span<const std::uint8_t>(*u).subspan(1))) {
                ++pictures;
                EXPECT_EQ(pic->width, 1280u) << "downscaled to the profile width";
                EXPECT_EQ(pic->height, 720u);
            }
        }
        EXPECT_EQ(pictures, 3);
        closed->store(true);
        // The thread ends at its next pass, closes its sending half and lets go of the channel, which
        // must not outlive the run time it was made on.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             (!ch->is_closed() || ch.use_count() > 1) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ch->is_closed());
        ASSERT_EQ(ch.use_count(), 1) << "the encoder thread still holds the channel";
    }
    ::unsetenv("QLM_CAPTURE");
}

} // namespace
