#pragma once
// Helpers for the tests that run against the private PulseAudio of scripts/run-in-env (sinks
// qlm_speaker and qlm_micfeed, microphone qlm_mic fed by qlm_micfeed).

#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio.hpp"
#include "platform/pulse.hpp"

namespace audio_test {

namespace pulse = platform::pulse;
using namespace std::chrono_literals;

// Polls `pred` every 10 ms for at most `limit`.
template <class Pred> bool wait_until(Pred&& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        n += comm == name;
    }
    closedir(d);
    return n;
}

inline std::size_t queued(const audio::SharedQueue& q) {
    std::lock_guard lk(q->mutex);
    return q->samples.size();
}

inline double rms(const std::vector<std::int16_t>& s) {
    if (s.empty()) return 0.0;
    double acc = 0;
    for (auto v : s)
        acc += static_cast<double>(v) * v;
    return std::sqrt(acc / static_cast<double>(s.size()));
}

// Frequency from the rising zero crossings of 48 kHz samples.
inline double frequency(const std::vector<std::int16_t>& s) {
    std::size_t first = 0, last = 0;
    int crossings = -1;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings < 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings <= 0) return 0.0;
    return crossings * 48000.0 / static_cast<double>(last - first);
}

// The loud part of a recording: from the first to the last sample above `level`.
inline std::vector<std::int16_t> loud_part(const std::vector<std::int16_t>& s, int level = 3000) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::abs(s[a]) < level)
        ++a;
    while (b > a && std::abs(s[b - 1]) < level)
        --b;
    return {s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b)};
}

// Whether a 20 ms window holds a gap: the tone passes through zero in well under a sample, so ten
// near-silent samples in a row are an underrun, not the tone.
inline bool has_gap(const std::vector<std::int16_t>& w) {
    int run = 0;
    for (auto v : w) {
        run = std::abs(v) < 300 ? run + 1 : 0;
        if (run >= 10) return true;
    }
    return false;
}

// Checks that `s` carries the test tone (1 kHz, amplitude 12000) in at least `min` samples; the
// edges, where the tone started or the recording was cut, are left out. Pitch and level are judged
// per 20 ms window. A loaded sound server underruns now and then, which says nothing of our own path:
// windows with a gap are left out, and most of the rest must carry the tone, while a wrong rate, a
// dropped channel or a summed mix spoils every window. Gaps may not be the whole recording.
inline void expect_tone(const std::vector<std::int16_t>& s, std::size_t min = 20000) {
    const auto loud = loud_part(s);
    ASSERT_GE(loud.size(), min);
    const std::vector<std::int16_t> mid(loud.begin() + 2000, loud.end() - 2000);
    std::size_t windows = 0, whole = 0, good = 0;
    double last_freq = 0, last_rms = 0;
    for (std::size_t at = 0; at + 960 <= mid.size(); at += 960, ++windows) {
        const std::vector<std::int16_t> w(mid.begin() + static_cast<std::ptrdiff_t>(at),
                                          mid.begin() + static_cast<std::ptrdiff_t>(at + 960));
        if (has_gap(w)) continue;
        ++whole;
        last_freq = frequency(w);
        last_rms = rms(w);
        good += std::abs(last_freq - 1000.0) <= 10.0 && std::abs(last_rms - 12000 / std::numbers::sqrt2) <= 500.0;
    }
    ASSERT_GT(windows, 0u);
    EXPECT_GE(whole * 4, windows) << "only " << whole << " of " << windows << " windows without a gap";
    EXPECT_GE(good * 10, whole * 8) << good << " of " << whole << " whole windows (" << windows
                                    << " in all) carry the tone; the last: " << last_freq << " Hz, rms "
                                    << last_rms;
}

// Opens and starts a test stream on a connection of its own; "" in `error` when it runs.
template <class Open>
std::unique_ptr<pulse::Stream> open_started(const char* thread, std::string& error, Open&& open) {
    auto conn = pulse::Connection::open("qlm-test", thread);
    if (!conn) {
        error = conn.error().chain();
        return nullptr;
    }
    Result<std::unique_ptr<pulse::Stream>> s = open(*conn);
    if (!s) {
        error = s.error().chain();
        return nullptr;
    }
    if (auto r = (*s)->start(); !r) error = r.error().chain();
    return std::move(*s);
}

// Plays a 1 kHz tone (48 kHz mono, amplitude 12000) into a sink until destroyed.
class Tone {
public:
    explicit Tone(const std::string& sink) {
        stream_ = open_started("test-tone", error_, [&](std::shared_ptr<pulse::Connection> conn) {
            pulse::StreamOptions opts{
                "test tone", {pulse::SampleFormat::I16, 48000, 1}, {100ms, 10ms, 0ms, 0ms}};
            auto render = [n = std::uint64_t{0}](std::span<std::byte> buf) mutable {
                for (std::size_t i = 0; i + 1 < buf.size(); i += 2, ++n) {
                    const auto v = static_cast<std::int16_t>(
                        12000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0));
                    std::memcpy(buf.data() + i, &v, 2);
                }
            };
            return pulse::Stream::playback(conn, sink, opts, render, {});
        });
    }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    std::unique_ptr<pulse::Stream> stream_;
};

// Records a source as 48 kHz mono 16-bit.
class Recorder {
public:
    explicit Recorder(const std::string& source) {
        stream_ = open_started("test-rec", error_, [&](std::shared_ptr<pulse::Connection> conn) {
            pulse::StreamOptions opts{
                "test recorder", {pulse::SampleFormat::I16, 48000, 1}, {0ms, 0ms, 10ms, 0ms}};
            auto on_data = [this](pulse::Fragment f) {
                std::lock_guard lk(mu_);
                const std::size_t n = f.bytes / 2;
                const std::size_t at = samples_.size();
                samples_.resize(at + n);
                if (f.data) std::memcpy(samples_.data() + at, f.data, n * 2);
            };
            return pulse::Stream::record(conn, source, opts, on_data, {});
        });
    }
    const std::string& error() const { return error_; }
    std::vector<std::int16_t> samples() {
        std::lock_guard lk(mu_);
        return samples_;
    }

private:
    std::mutex mu_;
    std::vector<std::int16_t> samples_;
    std::string error_;
    std::unique_ptr<pulse::Stream> stream_; // last: closed before what its callback uses goes
};

// Collects frames from a frame sink across threads; the sink keeps the store alive, so a capture
// thread that outlives the test body cannot write into freed memory.
class Frames {
public:
    std::function<void(std::vector<std::int16_t>)> sink() {
        return [st = st_](std::vector<std::int16_t> f) {
            std::lock_guard lk(st->mu);
            st->frames.push_back(std::move(f));
        };
    }
    std::vector<std::vector<std::int16_t>> frames() {
        std::lock_guard lk(st_->mu);
        return st_->frames;
    }
    std::size_t count() {
        std::lock_guard lk(st_->mu);
        return st_->frames.size();
    }
    // Frames whose RMS shows the tone.
    std::size_t loud() {
        std::lock_guard lk(st_->mu);
        std::size_t n = 0;
        for (const auto& f : st_->frames)
            n += rms(f) > 3000;
        return n;
    }

private:
    struct State {
        std::mutex mu;
        std::vector<std::vector<std::int16_t>> frames;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline int streams_named(pulse::Direction dir, const std::string& name) {
    auto conn = pulse::Connection::open("qlm-test", "test-list");
    if (!conn) return -1;
    auto list = (*conn)->client_streams(dir);
    if (!list) return -1;
    int n = 0;
    for (const auto& s : *list)
        n += s.name == name;
    return n;
}

} // namespace audio_test
