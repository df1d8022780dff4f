#include "backend/sinks.hpp"

#include "util/json.hpp"
#include "util/log.hpp"

namespace backend {

namespace {

void call(const std::function<void()>& f) {
    if (f) f();
}

} // namespace

std::function<void(std::string)> ctrl_chat_sink(const SinkContext& c, std::uint64_t peer) {
    return [c, peer](std::string text) {
        push_incoming_chat(c.ui, peer, std::move(text));
        call(c.window.restore);
        call(c.repaint);
    };
}

std::function<void(std::string)> host_chat_sink(const SinkContext& c, std::uint64_t peer) {
    return [c, peer](std::string text) {
        push_incoming_chat(c.ui, peer, std::move(text));
        call(c.window.wake);
        call(c.repaint);
    };
}

std::function<void(std::vector<std::uint8_t>)> forward_control(const SinkContext& c, ControlTx tx,
                                                               std::uint64_t peer) {
    return [repaint = c.repaint, tx = std::move(tx), peer](std::vector<std::uint8_t> bytes) {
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

std::function<void()> file_offer_sink(const SinkContext& c, std::uint64_t peer) {
    return [ui = c.ui, repaint = c.repaint, peer] {
        {
            std::lock_guard lk(ui->mu);
            ui->value.file_offer = peer;
        }
        call(repaint);
    };
}

void store_description(const SinkContext& c, std::uint64_t peer, const std::string& text) {
    auto info = DeviceInfo::from_json(text);
    if (info) {
        // The alias is saved to disk: not on a network task, and never while the UI lock is held.
        auto save = [settings = c.settings, peer, name = info->name] {
            std::lock_guard lk(settings->mu);
            settings->value.set_device_name(peer, name);
        };
        if (c.blocking)
            c.blocking(std::move(save));
        else
            save();
        std::lock_guard lk(c.ui->mu);
        c.ui->value.peers[peer] = std::move(*info);
    }
    call(c.repaint);
}

std::function<void(std::string)> ctrl_meta_sink(const SinkContext& c, std::uint64_t peer) {
    return [c, peer](std::string text) { store_description(c, peer, text); };
}

bool is_switch_request(std::string_view text) {
    auto v = util::json::parse_strict(text);
    if (!v || !v->is_object()) return false;
    auto it = v->find("qlm_switch");
    return it != v->end() && it->is_string() && it->get<std::string>() == "go";
}

std::function<void(std::string)> host_meta_sink(const SinkContext& c, SwitchTx tx, std::uint64_t peer) {
    return [c, tx = std::move(tx), peer](std::string text) {
        if (is_switch_request(text)) {
            util::logger("quillmaren::backend")->info("switch: request received from controller {}", peer);
            tx->send(peer);
            call(c.repaint);
            return;
        }
        store_description(c, peer, text);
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
