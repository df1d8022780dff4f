#include "media/codec_policy.hpp"

#include <algorithm>

namespace codec {

RateAdapter::RateAdapter(std::uint32_t start_bitrate, EncoderTime built_at)
    : bitrate_(std::max<std::uint32_t>(start_bitrate, 1)), built_at_(built_at) {}

bool RateAdapter::due(std::uint32_t target, EncoderTime now) const {
    const std::uint32_t change = target > bitrate_ ? target - bitrate_ : bitrate_ - target;
    return float(change) / float(std::max<std::uint32_t>(bitrate_, 1)) > MIN_CHANGE &&
           now - built_at_ >= MIN_SPACING;
}

void RateAdapter::rebuilt(std::uint32_t target, EncoderTime now) {
    bitrate_ = target;
    built_at_ = now;
}

IdrPolicy::IdrPolicy(std::atomic<bool>& request, EncoderTime start)
    : request_(request), last_(start - PERIOD) {
    this->request();
}

void IdrPolicy::encoder_rebuilt(EncoderTime now) {
    request_.store(false, std::memory_order_relaxed);
    last_ = now;
}

bool IdrPolicy::take(EncoderTime now) {
    if (!request_.exchange(false, std::memory_order_relaxed) && now - last_ < PERIOD) return false;
    last_ = now;
    return true;
}

} // namespace codec
