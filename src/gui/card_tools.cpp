#include "gui/card_tools.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "foundation/i18n.hpp"
#include "gui/app.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {

constexpr Rgba ALARM{224, 59, 59, 255};
constexpr Rgba DOT{34, 176, 124, 255};

} // namespace

std::string partner_key(std::string_view text) {
    std::string out(util::trim_unicode(text));
    std::erase(out, ' ');
    return out;
}

std::optional<std::uint64_t> parse_partner(std::string_view text) {
    return parse_unsigned(partner_key(text));
}

void push_recent(std::vector<std::uint64_t>& recent, std::uint64_t id) {
    std::erase(recent, id);
    recent.insert(recent.begin(), id);
    if (recent.size() > MAX_RECENT) recent.resize(MAX_RECENT);
}

std::vector<std::uint64_t> suggestions(const std::vector<std::uint64_t>& recent, std::string_view key) {
    std::vector<std::uint64_t> out;
    if (key.empty()) return out;
    for (std::uint64_t id : recent) {
        const std::string digits = std::to_string(id);
        if (digits.starts_with(key) && digits != key) out.push_back(id);
        if (out.size() == MAX_SUGGESTIONS) break;
    }
    return out;
}

std::optional<std::uint64_t> add_candidate(const std::vector<std::uint64_t>& favorites,
                                           std::string_view partner_text) {
    auto id = parse_partner(partner_text);
    if (!id || *id < FAVORITE_MIN || *id > FAVORITE_MAX) return std::nullopt;
    if (std::find(favorites.begin(), favorites.end(), *id) != favorites.end()) return std::nullopt;
    return id;
}

std::uint32_t receive_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    const double p = static_cast<double>(received) * 100.0 / static_cast<double>(total);
    // Cut to 32 bits the way a saturating float conversion does.
    if (!(p > 0)) return 0;
    if (p >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(p);
}

float receive_fraction(std::uint64_t received, std::uint64_t total) {
    const double f = static_cast<double>(received) / static_cast<double>(std::max<std::uint64_t>(total, 1));
    return static_cast<float>(std::min(f, 1.0));
}

std::uint64_t call_seconds(std::optional<backend::Clock::time_point> start, backend::Clock::time_point now) {
    if (!start || *start > now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *start).count());
}

std::string duration_text(std::uint64_t s) {
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// The service gives out IDs of six digits.
constexpr std::size_t MIN_ID_DIGITS = 6;

FooterStatus footer_status(bool connected, bool controlled, std::size_t sessions, std::size_t waiting) {
    using i18n::TextSlot;
    if (!connected) return {tr(TextSlot::not_connected), ALARM, ALARM};
    if (controlled) return {tr(TextSlot::status_connected), DOT, ACCENT_TEXT};
    if (sessions > 0)
        return {fill(tr(TextSlot::controlling_count), std::to_string(sessions)), DOT, ACCENT_TEXT};
    if (waiting > 0) return {tr(TextSlot::status_connecting), DOT, ACCENT_TEXT};
    return {tr(TextSlot::status_ready), DOT, ACCENT_TEXT};
}

std::optional<std::string> partner_problem(std::string_view text) {
    std::string key = partner_key(text);
    if (key.empty()) return std::nullopt; // nothing typed: nothing to say
    if (!parse_partner(text)) return std::string("A partner ID has digits only");
    if (key.starts_with('+')) key.erase(0, 1);
    if (key.size() < MIN_ID_DIGITS) return fmt::format("A partner ID has at least {} digits", MIN_ID_DIGITS);
    return std::nullopt;
}

std::optional<std::uint64_t> call_peer(std::optional<std::uint64_t> chat_peer,
                                       const std::vector<std::uint64_t>& partners) {
    if (chat_peer && std::find(partners.begin(), partners.end(), *chat_peer) != partners.end())
        return chat_peer;
    if (partners.empty()) return std::nullopt;
    return partners.front();
}

CallClick call_click(backend::CallPhase phase) {
    switch (phase) {
    case backend::CallPhase::Idle:
        return CallClick::Start;
    case backend::CallPhase::Ringing:
        return CallClick::Nothing;
    default:
        return CallClick::End;
    }
}

bool call_shows_answer(backend::CallPhase phase) {
    return phase == backend::CallPhase::Idle || phase == backend::CallPhase::Ringing;
}

float update_button_left(float width, float leftmost_tool, float right_title_end, float cx,
                         float left_title_end) {
    const float beside_tools = leftmost_tool - 12 - width;
    if (beside_tools >= right_title_end + 12) return beside_tools;
    return std::max(cx - 12 - width, left_title_end + 12);
}

std::optional<std::string> install_digest(std::string_view sha256) {
    if (!update::names_digest(sha256)) return std::nullopt;
    std::string out;
    out.reserve(64);
    for (char c : sha256)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string fill(std::string_view tmpl, std::string_view value) {
    return fill(tmpl, {value});
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    // Only the template is searched: a value holding "{}" stays as it is.
    for (std::size_t at; next != values.end() && (at = tmpl.find("{}")) != std::string_view::npos; ++next) {
        out += tmpl.substr(0, at);
        out += *next;
        tmpl.remove_prefix(at + 2);
    }
    out += tmpl;
    return out;
}

} // namespace gui
