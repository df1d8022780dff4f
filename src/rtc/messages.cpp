#include "rtc/messages.hpp"

#include <boost/asio/post.hpp>

#include "foundation/pcinfo.hpp"
#include "util/json.hpp"

namespace rtc {

void send_on_slot(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, std::string bytes) {
    boost::asio::post(fifo, [slot = std::move(slot), bytes = std::move(bytes)] {
        if (auto ch = slot->get()) (void)ch->send_binary(bytes);
    });
}

std::optional<std::string> chat_message(std::string_view line) {
    if (line.empty() || line.size() > CHAT_MAX_TEXT) return std::nullopt;
    std::string out = "{";
    util::json::append_key(out, "text");
    util::json::append_string(out, line);
    out += '}';
    // Escapes can push a long line past what the receiver takes; it would be refused there silently.
    if (out.size() > CHAT_MAX_MESSAGE) return std::nullopt;
    return out;
}

namespace {
bool gate_closed(const std::shared_ptr<std::atomic<bool>>& gate) {
    return gate && !gate->load();
}
} // namespace

bool send_chat(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot,
               const std::shared_ptr<std::atomic<bool>>& gate, std::string line) {
    auto msg = chat_message(line);
    if (!msg || gate_closed(gate) || !slot->get()) return false;
    send_on_slot(fifo, std::move(slot), std::move(*msg));
    return true;
}

void send_meta(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot, std::string bytes) {
    send_on_slot(fifo, std::move(slot), std::move(bytes));
}

void send_voice(const SendFifo& fifo, std::shared_ptr<ChannelSlot> slot,
                const std::shared_ptr<std::atomic<bool>>& gate, std::vector<std::uint8_t> bytes) {
    if (gate_closed(gate)) return;
    send_on_slot(fifo, std::move(slot), std::string(bytes.begin(), bytes.end()));
}

bool voice_ready(const ChannelSlot& slot, const std::shared_ptr<std::atomic<bool>>& gate) {
    return slot.get() != nullptr && !gate_closed(gate);
}

std::optional<std::string> decode_chat(std::string_view message) {
    if (message.size() > CHAT_MAX_MESSAGE) return std::nullopt;
    auto v = util::json::parse_strict(message);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("text");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > CHAT_MAX_TEXT) return std::nullopt;
    return text;
}

std::optional<std::string> decode_meta(std::string_view message) {
    if (message.size() > META_MAX_MESSAGE) return std::nullopt;
    auto v = util::json::parse_strict(message);
    if (!v || !v->is_object()) return std::nullopt;
    auto name = v->find("name");
    bool ok = (name != v->end() && name->is_string()) || v->contains("qlm_switch");
    if (!ok) return std::nullopt;
    return std::string(message);
}

std::string local_meta_json() {
    return pcinfo::build_meta_json(pcinfo::gather_meta_sources());
}

} // namespace rtc
