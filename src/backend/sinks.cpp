#include "backend/sinks.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backend/backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace backend {

namespace {

void call(const std::function<void()>& f) {
    if (f) f();
}

// A chat line wakes the main window (shown, never given the keyboard), once per burst: lines that
// follow each other closely leave the window where the user has put it since.
std::function<void(std::string)> waking_chat_sink(const SinkContext& c, std::uint64_t peer) {
    auto last = std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::min() / 2);
    return [c, peer, last](std::string text) {
        push_incoming_chat(c.ui, peer, std::move(text));
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        if (now - last->exchange(now) >= CHAT_BURST_GAP.count()) call(c.window.wake);
        call(c.repaint);
    };
}

} // namespace

std::function<void(std::string)> ctrl_chat_sink(const SinkContext& c, std::uint64_t peer) {
    return waking_chat_sink(c, peer);
}

std::function<void(std::string)> host_chat_sink(const SinkContext& c, std::uint64_t peer) {
    return waking_chat_sink(c, peer);
}

std::string cut_off_text(std::uint64_t peer, const std::string& name) {
    const std::string what = name.empty() ? std::string("the files") : name;
    return fmt::format("Sending {} to {} was cut off: the session ended", what, peer);
}

rtc::PushSink file_push_sink(const SinkContext& c, std::uint64_t peer) {
    return [ui = c.ui, repaint = c.repaint, peer](rtc::PushReport r) {
        {
            std::lock_guard lk(ui->mu);
            // The window that would tell it goes with the session: the card says it instead.
            if (r.kind == rtc::PushReport::CutOff) ui->value.error = cut_off_text(peer, r.name);
            PushNote& n = ui->value.pushes[peer];
            ++n.seq;
            n.report = std::move(r);
        }
        call(repaint);
    };
}

std::function<void(std::vector<std::uint8_t>)> forward_control(const SinkContext& c, ControlTx tx,
                                                               std::uint64_t peer) {
    return [repaint = c.repaint, tx = std::move(tx), peer](std::vector<std::uint8_t> bytes) {
        const bool frame = !bytes.empty() && (bytes[0] == kind::VOICE_FRAME || bytes[0] == kind::SOUND_FRAME);
        if (tx->size() < (frame ? MAX_QUEUED_FRAMES : MAX_QUEUED_CONTROL))
            tx->send(ControlMsg{peer, std::move(bytes)});
        call(repaint);
    };
}

std::function<void(std::vector<std::uint8_t>)> forward_control_waking(const SinkContext& c, ControlTx tx,
                                                                      std::uint64_t peer) {
    return [wake = c.window.wake,
            forward = forward_control(c, std::move(tx), peer)](std::vector<std::uint8_t> bytes) {
        if (!bytes.empty() && bytes[0] == 1) call(wake);
        forward(std::move(bytes));
    };
}

std::function<void(rtc::FileProgress)> file_progress_sink(const SinkContext& c) {
    return [ui = c.ui, repaint = c.repaint](rtc::FileProgress p) {
        {
            std::lock_guard lk(ui->mu);
            ui->value.receiving = std::move(p);
        }
        call(repaint);
    };
}

std::function<void()> file_offer_sink(const SinkContext& c, std::uint64_t peer, OfferClock clock) {
    return [ui = c.ui, repaint = c.repaint, wake = c.window.wake, peer, clock = std::move(clock)] {
        std::uint64_t seq = 0;
        {
            std::lock_guard lk(ui->mu);
            auto& s = ui->value;
            s.file_offer = peer;
            seq = ++s.file_offer_seq;
            s.offer_withdrawn.reset();
        }
        // Timed from its arrival: the sender stops waiting a fixed time after it asked.
        if (clock) clock(seq);
        // The card that asks is in the main window, which is out of the way while this PC is controlled.
        call(wake);
        call(repaint);
    };
}

void store_description(const SinkContext& c, std::uint64_t peer, const std::string& text,
                       const std::shared_ptr<NameSave>& pending) {
    auto info = DeviceInfo::from_json(text);
    if (info) {
        bool queued = false;
        {
            std::lock_guard lk(pending->mu);
            queued = pending->name.has_value();
            pending->name = info->name;
        }
        // The alias is saved to disk: not on a network task, and never while the UI lock is held.
        auto save = [settings = c.settings, peer, pending] {
            std::optional<std::string> name;
            {
                std::lock_guard lk(pending->mu);
                name = std::exchange(pending->name, std::nullopt);
            }
            if (!name) return;
            std::lock_guard lk(settings->mu);
            settings->value.set_device_name(peer, *name);
        };
        // A save already waiting takes this name.
        if (!queued) {
            if (c.blocking)
                c.blocking(std::move(save));
            else
                save();
        }
        std::lock_guard lk(c.ui->mu);
        c.ui->value.peers[peer] = std::move(*info);
    }
    call(c.repaint);
}

std::function<void(std::string)> ctrl_meta_sink(const SinkContext& c, std::uint64_t peer) {
    return [c, peer, pending = std::make_shared<NameSave>()](std::string text) {
        store_description(c, peer, text, pending);
    };
}

bool is_switch_request(std::string_view text) {
    auto v = util::json::parse_strict(text);
    if (!v || !v->is_object()) return false;
    auto it = v->find("qlm_switch");
    return it != v->end() && it->is_string() && it->get<std::string>() == "go";
}

std::function<void(std::string)> host_meta_sink(const SinkContext& c, SwitchTx tx, std::uint64_t peer) {
    return [c, tx = std::move(tx), peer, pending = std::make_shared<NameSave>()](std::string text) {
        if (is_switch_request(text)) {
            util::logger("quillmaren::backend")->info("switch: request received from controller {}", peer);
            if (tx->size() < MAX_QUEUED_SWITCHES) tx->send(peer);
            call(c.repaint);
            return;
        }
        store_description(c, peer, text, pending);
    };
}

std::vector<std::uint8_t> sound_packet(std::uint8_t kind, std::span<const std::int16_t> samples) {
    auto out = audio::encode_pcm(samples);
    out[0] = kind;
    return out;
}

audio::FrameSink mic_sink(BytesTx tx) {
    return [tx = std::move(tx)](std::vector<std::int16_t> samples) { tx->send(audio::encode_pcm(samples)); };
}

audio::FrameSink loopback_sink(BytesTx tx) {
    return [tx = std::move(tx)](std::vector<std::int16_t> samples) {
        tx->send(sound_packet(audio::SOUND_KIND, samples));
    };
}

} // namespace backend
