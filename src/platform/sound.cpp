#include "platform/sound.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <pulse/simple.h>
#include <sndfile.h>

namespace platform::sound {

namespace fs = std::filesystem;

std::optional<std::string_view> alias_event(std::string_view alias) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MAP{{
        {"SystemAsterisk", "dialog-information"},
        {"SystemExclamation", "dialog-warning"},
        {"SystemHand", "dialog-error"},
    }};
    for (const auto& [a, e] : MAP)
        if (a == alias) return e;
    return std::nullopt;
}

std::optional<fs::path> theme_file(std::string_view event) {
    const char* env = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const fs::path base = dirs.substr(at, end - at);
        at = end + 1;
        if (!base.is_absolute()) continue; // the rules ignore relative entries
        for (const char* ext : {".oga", ".ogg", ".wav"}) {
            const fs::path f = base / "sounds" / "freedesktop" / "stereo" / (std::string(event) + ext);
            std::error_code ec;
            if (fs::is_regular_file(f, ec)) return f;
        }
    }
    return std::nullopt;
}

Result<Pcm> decode(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return util::fail("cannot read the sound {}: {}", file.string(), sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    if (info.channels < 1 || info.channels > 8 || info.samplerate < 8000 || info.samplerate > 192000)
        return util::fail("the sound {} has an unusable format", file.string());
    if (info.frames <= 0 ||
        static_cast<std::uint64_t>(info.frames) > static_cast<std::uint64_t>(info.samplerate) * MAX_SECONDS)
        return util::fail("the sound {} is empty or too long", file.string());
    Pcm pcm;
    pcm.rate = static_cast<std::uint32_t>(info.samplerate);
    pcm.channels = static_cast<std::uint32_t>(info.channels);
    pcm.samples.resize(static_cast<std::size_t>(info.frames) * pcm.channels);
    const sf_count_t got = sf_readf_short(f, pcm.samples.data(), info.frames);
    if (got <= 0) return util::fail("the sound {} holds no samples", file.string());
    pcm.samples.resize(static_cast<std::size_t>(got) * pcm.channels);
    return pcm;
}

struct Player::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<std::uint64_t> gen{0}; // every play and purge is a new generation
    fs::path file;
    bool loop = false, stop = false;
    std::atomic<std::uint64_t> started{0};
    std::atomic<bool> playing{false};
    std::atomic<std::uint64_t> handled{0};
    std::thread thread;

    void request(fs::path f, bool l) {
        {
            std::lock_guard lk(mu);
            file = std::move(f);
            loop = l;
            ++gen;
        }
        cv.notify_one();
    }

    bool replaced(std::uint64_t mine) {
        std::lock_guard lk(mu);
        return stop || gen.load() != mine;
    }

    void play(const Pcm& pcm, bool looping, std::uint64_t mine) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, pcm.rate, static_cast<std::uint8_t>(pcm.channels)};
        const std::uint32_t frame_bytes = 2 * pcm.channels;
        const std::uint32_t chunk_frames = pcm.rate / 50; // 20 ms between checks for a newer sound
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = chunk_frames * frame_bytes * 5; // a purge cuts off at most this much
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int err = 0;
        // No server, or none that takes the format: the sound is dropped, as a missing one is.
        pa_simple* s = pa_simple_new(nullptr, "Quillmaren", PA_STREAM_PLAYBACK, nullptr, "system sound",
                                     &spec, nullptr, &attr, &err);
        if (!s) return;
        started.fetch_add(1);
        playing = true;
        const std::size_t frames = pcm.samples.size() / pcm.channels;
        bool cut = false;
        do {
            for (std::size_t at = 0; at < frames && !cut; at += chunk_frames) {
                const std::size_t n = std::min<std::size_t>(chunk_frames, frames - at);
                if (pa_simple_write(s, pcm.samples.data() + at * pcm.channels, n * frame_bytes, &err) < 0) {
                    cut = true;
                    break;
                }
                cut = replaced(mine);
            }
        } while (looping && !cut);
        if (cut)
            pa_simple_flush(s, &err);
        else
            pa_simple_drain(s, &err);
        pa_simple_free(s);
        playing = false;
    }

    void run() {
        pthread_setname_np(pthread_self(), "sound-player");
        std::uint64_t seen = 0;
        for (;;) {
            fs::path f;
            bool l = false;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stop || gen.load() != seen; });
                if (stop) return;
                seen = gen.load();
                f = file;
                l = loop;
            }
            if (!f.empty()) // else a purge
                if (auto pcm = decode(f)) play(*pcm, l, seen);
            handled = seen;
        }
    }
};

Player::Player() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Player::~Player() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
    }
    impl_->cv.notify_one();
    impl_->thread.join();
}

void Player::play(fs::path file, bool loop) {
    impl_->request(std::move(file), loop);
}

void Player::purge() {
    impl_->request({}, false);
}

std::uint64_t Player::started() const {
    return impl_->started.load();
}

bool Player::playing() const {
    return impl_->playing.load();
}

std::uint64_t Player::handled() const {
    return impl_->handled.load();
}

Player& player() {
    static Player p;
    return p;
}

void play_alias(std::string_view alias, bool loop) {
    auto event = alias_event(alias);
    if (!event) return;
    if (auto f = theme_file(*event)) player().play(*f, loop);
}

void play_file(const fs::path& file, bool loop) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) player().play(file, loop);
}

void purge() {
    player().purge();
}

} // namespace platform::sound
