#include "support/picture_flood.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "media/codec.hpp"

namespace e2e {

using namespace std::chrono_literals;

std::vector<EncodedFrame> noise_pictures(std::uint32_t w, std::uint32_t h, int count, unsigned seed) {
    auto enc = codec::build_encoder(60'000'000, 60);
    std::vector<EncodedFrame> out;
    if (!enc) return out;
    std::mt19937 rng(seed);
    RgbaFrame pic{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
    for (int i = 0; i < count; ++i) {
        for (std::size_t p = 0; p < pic.rgba.size(); p += 4 * 97)
            pic.rgba[p] = static_cast<std::uint8_t>(rng());
        if (i == 0) enc->force_idr();
        auto u = enc->encode(pic);
        if (!u) return {};
        out.push_back(std::move(*u));
    }
    return out;
}

bool feed_one(util::Channel<CapturedUnit>& units, const rtc::Flag& closed, EncodedFrame unit) {
    while (units.size() > 1) {
        if (closed->load()) return false;
        std::this_thread::sleep_for(1ms);
    }
    return !closed->load() && units.send(CapturedUnit{std::move(unit), std::chrono::steady_clock::now()});
}

PictureFlood::PictureFlood()
    : large_(noise_pictures(LARGE_W, LARGE_H, 8, 1)), small_(noise_pictures(SMALL_W, SMALL_H, 1, 2)) {}

bool PictureFlood::ok() const {
    return large_.size() == 8 && small_.size() == 1;
}

HostDriver::Feed PictureFlood::feed() {
    return [this](util::ChannelPtr<CapturedUnit> units, rtc::Flag closed, rtc::Flag) {
        for (std::size_t i = 0; !closed->load(); ++i) {
            const int now = phase_.load();
            if (now == After) {
                if (!feed_one(*units, closed, small_[0])) return;
                std::this_thread::sleep_for(100ms); // a picture now and then
                continue;
            }
            if (!feed_one(*units, closed, large_[i % large_.size()])) return;
            if (now == Flood)
                ++flooded_;
            else
                std::this_thread::sleep_for(200ms);
        }
    };
}

} // namespace e2e
