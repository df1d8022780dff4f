#include "media/codec.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/scenes.hpp"

// Allocations of a picture's size, counted for the whole program: the decoder test below makes sure
// the test itself allocates none while it counts. Every plain form of new and delete is replaced, so
// they pair with each other (the aligned forms stay the library's, and pair among themselves).
std::atomic<long> BIG_ALLOCATIONS{0};

void* counted(std::size_t n) noexcept {
    if (n >= (std::size_t{1} << 20)) BIG_ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
// GCC takes the free in a replaced delete for one that meets a new-expression's pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
using scenes::Scene;

// The decoder thread on a thread of the test's own, with a repaint counter to wait on.
class DecoderThread : public ::testing::Test {
protected:
    void SetUp() override {
        rx = util::make_channel<EncodedFrame>(io.get_executor());
        done = std::async(std::launch::async, [this] {
            codec::run_decoder(rx, slot, [this] {
                std::lock_guard lk(mu);
                ++repaints;
                cv.notify_all();
            }, need_keyframe);
        });
    }
    void TearDown() override {
        rx->close();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }

    bool wait_repaints(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return repaints >= n; });
    }
    // Units are handled in order: once a unit sent after `u` has been painted, `u` was handled.
    void send_and_settle(EncodedFrame u) {
        const int before = painted();
        rx->send(std::move(u));
        rx->send(*codec::encode_jpeg(scenes::wallpaper(8, 8), 50));
        ASSERT_TRUE(wait_repaints(before + 1));
    }
    int painted() {
        std::lock_guard lk(mu);
        return repaints;
    }

    boost::asio::io_context io;
    util::ChannelPtr<EncodedFrame> rx;
    FrameSlot slot;
    std::shared_ptr<std::atomic<bool>> need_keyframe = std::make_shared<std::atomic<bool>>(false);
    std::mutex mu;
    std::condition_variable cv;
    int repaints = 0;
    std::future<void> done;
};

TEST_F(DecoderThread, SlotHoldsTheNewestPicture) {
    auto enc = codec::build_encoder(4'000'000, 30);
    ASSERT_TRUE(enc.has_value());
    std::vector<RgbaFrame> src;
    for (int n = 0; n < 3; ++n) {
        src.push_back(scenes::frame(Scene::MovingWindow, 640, 360, n * 10));
        auto unit = enc->encode(src.back());
        ASSERT_TRUE(unit.has_value());
        ASSERT_GT(unit->size(), 1u);
        rx->send(std::move(*unit));
    }
    ASSERT_TRUE(wait_repaints(3));
    EXPECT_EQ(painted(), 3);
    auto pic = slot.snapshot();
    ASSERT_TRUE(pic.has_value());
    EXPECT_GT(scenes::psnr(src[2], *pic), 32.0);
    EXPECT_LT(scenes::psnr(src[1], *pic), scenes::psnr(src[2], *pic));
    EXPECT_FALSE(need_keyframe->load());
}

TEST_F(DecoderThread, PicturesOfOneSizeGoRoundTwoBuffersAndOtherSizesStayWhole) {
    // 800x600 pictures are the only allocations of a megabyte or more on the decoder thread.
    auto enc = codec::build_encoder(4'000'000, 30);
    ASSERT_TRUE(enc.has_value());
    std::vector<RgbaFrame> src;
    std::vector<EncodedFrame> units;
    for (int n = 0; n < 6; ++n) {
        src.push_back(scenes::frame(Scene::MovingWindow, 800, 600, n * 10));
        units.push_back(*enc->encode(src.back()));
    }
    const long before = BIG_ALLOCATIONS.load();
    for (int n = 0; n < 6; ++n) {
        rx->send(std::move(units[n]));
        ASSERT_TRUE(wait_repaints(n + 1));
    }
    EXPECT_EQ(BIG_ALLOCATIONS.load() - before, 2) << "one picture buffer each for the slot and the decoder";
    EXPECT_GT(scenes::psnr(src[5], *slot.snapshot()), 32.0) << "the reused buffer holds the newest picture";

    // A smaller JPEG, a failed unit and a new H.264 picture of the first size: each shown whole.
    const RgbaFrame small = scenes::wallpaper(100, 50);
    rx->send(*codec::encode_jpeg(small, 90));
    ASSERT_TRUE(wait_repaints(7));
    auto pic = slot.snapshot();
    ASSERT_EQ(pic->rgba.size(), 100u * 50 * 4);
    EXPECT_GT(scenes::psnr(small, *pic), 30.0);
    rx->send({FRAME_TAG_JPEG, 0xff, 0xd8, 0xff, 0xdb, 0, 1});
    src.push_back(scenes::frame(Scene::MovingWindow, 800, 600, 70));
    rx->send(*enc->encode(src.back()));
    ASSERT_TRUE(wait_repaints(8));
    pic = slot.snapshot();
    ASSERT_EQ(pic->width, 800u);
    ASSERT_EQ(pic->rgba.size(), 800u * 600 * 4);
    EXPECT_GT(scenes::psnr(src.back(), *pic), 32.0);
}

TEST_F(DecoderThread, PredictedPictureFirstAsksForKeyframe) {
    auto enc = codec::build_encoder(4'000'000, 30);
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(enc->encode(scenes::frame(Scene::Typing, 320, 240, 0)).has_value()); // lost on the way
    auto p = enc->encode(scenes::frame(Scene::Typing, 320, 240, 5));
    ASSERT_TRUE(p.has_value());
    send_and_settle(std::move(*p));
    EXPECT_TRUE(need_keyframe->load());
    EXPECT_EQ(painted(), 1); // only the marker picture

    enc->force_idr();
    auto idr = enc->encode(scenes::frame(Scene::Typing, 320, 240, 6));
    ASSERT_TRUE(idr.has_value());
    rx->send(std::move(*idr));
    ASSERT_TRUE(wait_repaints(2));
    EXPECT_EQ(slot.snapshot()->width, 320u);
}

TEST_F(DecoderThread, BadUnitsTable) {
    struct Case {
        const char* name;
        EncodedFrame unit;
        bool sets_keyframe;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"unknown_tag", {3, 0, 0, 0, 1, 0x65}, false},
        {"h264_tag_only", {FRAME_TAG_H264}, false},
        {"h264_garbage", {FRAME_TAG_H264, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0}, true},
        {"h264_noise", [] { EncodedFrame u(2000, 0x5a); u[0] = FRAME_TAG_H264; return u; }(), true},
        {"jpeg_garbage", {FRAME_TAG_JPEG, 0xff, 0xd8, 0xff, 0xdb, 0, 1}, false},
    };
    for (const auto& c : cases) {
        need_keyframe->store(false);
        const int before = painted();
        send_and_settle(c.unit);
        EXPECT_EQ(need_keyframe->load(), c.sets_keyframe) << c.name;
        EXPECT_EQ(painted(), before + 1) << c.name << ": only the marker picture is painted";
        EXPECT_EQ(slot.snapshot()->width, 8u) << c.name;
    }
}

TEST_F(DecoderThread, JpegAfterH264) {
    auto enc = codec::build_encoder(4'000'000, 30);
    ASSERT_TRUE(enc.has_value());
    rx->send(*enc->encode(scenes::frame(Scene::Typing, 320, 240, 0)));
    rx->send(*codec::encode_jpeg(scenes::wallpaper(100, 50), 80));
    rx->send(*enc->encode(scenes::frame(Scene::Typing, 320, 240, 1)));
    ASSERT_TRUE(wait_repaints(3));
    EXPECT_EQ(slot.snapshot()->width, 320u);
    EXPECT_FALSE(need_keyframe->load()) << "the H.264 decoder was not disturbed by the JPEG unit";
}

// A still screen's IDR unit, sent again with only repeats between, is not decoded again, nor a repeat
// right after the same repeat; after a picture others refer to, or another kind of unit, they are.
TEST_F(DecoderThread, UnitsThatChangeNothingAreNotDecodedAgain) {
    auto enc = codec::build_encoder(4'000'000, 30);
    ASSERT_TRUE(enc.has_value());
    const codec::I420 a = codec::rgba_to_i420(scenes::frame(Scene::Typing, 640, 360, 0));
    const codec::I420 b = codec::rgba_to_i420(scenes::frame(Scene::Typing, 640, 360, 5));
    const EncodedFrame idr = *enc->encode_i420(a, 1);
    const EncodedFrame repeat = *enc->encode_i420(a, 1);
    const EncodedFrame other = *enc->encode_i420(b, 2);
    ASSERT_LT(repeat.size(), 40u);
    auto dec = codec::H264Decoder::create();
    ASSERT_TRUE(dec.has_value());
    const RgbaFrame shows_a = *codec::decode_h264(*dec, std::span<const std::uint8_t>(idr).subspan(1));
    const auto holds = [&](std::uint32_t w) { return slot.snapshot() && slot.snapshot()->width == w; };

    for (const EncodedFrame& u : {idr, repeat, repeat, idr, repeat})
        rx->send(EncodedFrame(u));
    rx->send(*codec::encode_jpeg(scenes::wallpaper(8, 8), 50));
    ASSERT_TRUE(wait_repaints(3));
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !holds(8) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holds(8));
    EXPECT_EQ(painted(), 3) << "a unit that changes nothing was decoded again";

    for (const EncodedFrame& u : {idr, other, idr})
        rx->send(EncodedFrame(u));
    ASSERT_TRUE(wait_repaints(6)) << "a unit was left out";
    EXPECT_EQ(slot.snapshot()->rgba, shows_a.rgba);
    EXPECT_FALSE(need_keyframe->load());
}

TEST(DecoderThreadEnd, EndsWhenSendersAreGoneAndKeepsThePicture) {
    boost::asio::io_context io;
    auto rx = util::make_channel<EncodedFrame>(io.get_executor());
    FrameSlot slot;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    rx->send(*codec::encode_jpeg(scenes::wallpaper(40, 30), 80));
    rx->send(*codec::encode_jpeg(scenes::wallpaper(60, 30), 80));
    rx->close(); // queued units are still handled
    auto done = std::async(std::launch::async, [&] { codec::run_decoder(rx, slot, nullptr, flag); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(slot.snapshot().has_value());
    EXPECT_EQ(slot.snapshot()->width, 60u);
}

TEST(DecoderThreadEnd, FrameOutIsWrittenOncePerSession) {
    const auto dir = std::filesystem::temp_directory_path() / ("qlm-frame-out-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::string name;
        bool written;
    };
    for (const Case& c : {Case{"first.png", true}, Case{"first.xyz", false}}) {
        const auto path = dir / c.name;
        ::setenv("QLM_FRAME_OUT", path.c_str(), 1);
        boost::asio::io_context io;
        auto rx = util::make_channel<EncodedFrame>(io.get_executor());
        FrameSlot slot;
        std::atomic<int> paints = 0;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto done = std::async(std::launch::async, [&] { codec::run_decoder(rx, slot, [&] { ++paints; }, flag); });
        rx->send(*codec::encode_jpeg(scenes::wallpaper(40, 30), 80));
        for (int i = 0; i < 500 && paints < 1; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(paints.load(), 1);
        EXPECT_EQ(std::filesystem::exists(path), c.written) << c.name;
        std::filesystem::remove(path);
        rx->send(*codec::encode_jpeg(scenes::wallpaper(40, 30), 80));
        rx->close();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(paints.load(), 2) << "decoding goes on";
        EXPECT_FALSE(std::filesystem::exists(path)) << "written at most once";
    }
    ::unsetenv("QLM_FRAME_OUT");
    std::filesystem::remove_all(dir);
}

} // namespace
