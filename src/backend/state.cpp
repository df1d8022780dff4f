#include "backend/state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "backend/session.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace backend {

namespace {

// Every text is drawn, and the name is also stored and put into notifications: none may carry a
// control or a bidirectional control that would make it pass for something else.
std::string text_member(const util::json::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? util::replace_controls(it->get_ref<const std::string&>())
                                              : std::string{};
}

// nlohmann keeps integers above i64's range as unsigned, fractions and exponents as floats.
std::int64_t int_member(const util::json::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

} // namespace

std::optional<DeviceInfo> DeviceInfo::from_json(std::string_view bytes) {
    auto r = util::json::parse_strict(bytes);
    if (!r) return std::nullopt;
    const auto& parsed = *r;
    DeviceInfo d;
    if (!parsed.is_object()) return d;
    d.name = text_member(parsed, "name");
    d.os = text_member(parsed, "os");
    d.cpu = text_member(parsed, "cpu");
    d.ram_gb = int_member(parsed, "ram_gb");
    d.disk_free_gb = int_member(parsed, "disk_free_gb");
    d.disk_total_gb = int_member(parsed, "disk_total_gb");
    d.uptime = text_member(parsed, "uptime");
    d.device_type = text_member(parsed, "device_type");
    // A peer's count drives the monitor picker; an absurd one would flood it.
    d.monitors = std::clamp<std::int64_t>(int_member(parsed, "monitors"), 1, MAX_MONITORS);
    d.app_version = text_member(parsed, "app_version");
    return d;
}

void publish(const SharedUi& ui, const Ctrls& ctrls, std::optional<std::uint64_t> host_peer,
             const Wallpaper& wallpaper) {
    std::vector<SessionView> views;
    views.reserve(ctrls.size());
    for (const auto& [id, c] : ctrls)
        views.push_back(
            SessionView{c.frame, c.frames, c.need_password, id, c.peer != nullptr, c.refusal->load()});
    // The map is ordered already; the sort states the contract.
    std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::lock_guard lk(ui->mu);
    auto& s = ui->value;
    if (host_peer.has_value() != s.controlled_by.has_value() && wallpaper) wallpaper(host_peer.has_value());
    if (!host_peer) s.file_offer.reset();
    s.controlled_by = host_peer;
    s.sessions = std::move(views);
}

void set_connected(const SharedUi& ui, bool connected) {
    std::lock_guard lk(ui->mu);
    ui->value.connected = connected;
    if (connected) ui->value.error.reset();
}

void set_error(const SharedUi& ui, std::string text) {
    std::lock_guard lk(ui->mu);
    ui->value.error = std::move(text);
}

void clear_error(const SharedUi& ui) {
    std::lock_guard lk(ui->mu);
    ui->value.error.reset();
}

void set_call(const SharedUi& ui, const CallState& call) {
    std::lock_guard lk(ui->mu);
    ui->value.call = call;
}

namespace {
void end_offer(UiShared& s, std::uint64_t peer, OfferEnd::Kind kind) {
    s.offer_end = OfferEnd{s.offer_end ? s.offer_end->seq + 1 : 1, peer, kind};
}
} // namespace

bool withdraw_offer(const SharedUi& ui, std::uint64_t seq) {
    std::lock_guard lk(ui->mu);
    auto& s = ui->value;
    if (!s.file_offer || s.file_offer_seq != seq) return false;
    s.offer_withdrawn = *s.file_offer;
    end_offer(s, *s.file_offer, OfferEnd::Withdrawn);
    s.file_offer.reset();
    return true;
}

bool take_offer_answer(const SharedUi& ui) {
    std::lock_guard lk(ui->mu);
    auto& s = ui->value;
    const bool shown = std::exchange(s.file_offer, std::nullopt).has_value();
    if (!shown)
        if (auto late = std::exchange(s.offer_withdrawn, std::nullopt))
            end_offer(s, *late, OfferEnd::TooLate);
    return shown;
}

void ChatLog::push(ChatMsg m) {
    incoming_ += !m.mine;
    ++added_;
    messages_.push_back(std::move(m));
    while (messages_.size() > CHAT_HISTORY)
        messages_.pop_front();
}

namespace {
void push_chat(const SharedUi& ui, std::uint64_t peer, std::string text, bool mine) {
    const auto now = Clock::now();
    std::lock_guard lk(ui->mu);
    auto& log = ui->value.chats[peer];
    log.push(ChatMsg{std::move(text), now, mine});
    if (!mine && log.unread != std::numeric_limits<std::uint32_t>::max()) ++log.unread;
}
} // namespace

void push_incoming_chat(const SharedUi& ui, std::uint64_t peer, std::string text) {
    push_chat(ui, peer, std::move(text), false);
}

void push_own_chat(const SharedUi& ui, std::uint64_t peer, std::string text) {
    push_chat(ui, peer, std::move(text), true);
}

Ctrl new_ctrl() {
    return Ctrl{};
}

bool refused(const Ctrl& e) {
    return !e.peer && !e.session && e.refusal->load() != Refusal::NotRefused;
}

Repaint session_repaint(SharedCount frames, Repaint repaint) {
    return [frames = std::move(frames), repaint = std::move(repaint)] {
        frames->fetch_add(1);
        if (repaint) repaint();
    };
}

SessionPtr voice_session(std::uint64_t peer, const Ctrls& ctrls, std::optional<std::uint64_t> host_peer,
                         const SessionPtr& host) {
    if (auto it = ctrls.find(peer); it != ctrls.end()) return it->second.peer;
    if (host_peer == peer) return host;
    return nullptr;
}

void voice_send_to(std::uint64_t peer, std::vector<std::uint8_t> bytes, const Ctrls& ctrls,
                   std::optional<std::uint64_t> host_peer, const SessionPtr& host) {
    if (auto s = voice_session(peer, ctrls, host_peer, host)) s->send_voice(std::move(bytes));
}

} // namespace backend
