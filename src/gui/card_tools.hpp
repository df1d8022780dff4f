#pragma once
// The rules behind the home card and its header tools, free of drawing: the partner-ID parser, the
// recent and favourite lists, autocomplete, the receive and call texts, the footer status, the call
// button and the update hand-over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/state.hpp"
#include "foundation/update.hpp"
#include "gui/look.hpp"

namespace gui {

inline constexpr std::size_t MAX_RECENT = 12;
inline constexpr std::size_t MAX_SUGGESTIONS = 5;
inline constexpr std::uint64_t FAVORITE_MIN = 100000, FAVORITE_MAX = 999999;

// Trimmed of Unicode white space at both ends, then stripped of every U+0020 inside.
std::string partner_key(std::string_view text);
// The partner text as a device ID: the key above, an optional "+", then digits that fit 64 bits.
std::optional<std::uint64_t> parse_partner(std::string_view text);

// `id` first, no other copy of it, at most MAX_RECENT entries.
void push_recent(std::vector<std::uint64_t>& recent, std::uint64_t id);
// The first MAX_SUGGESTIONS recent IDs whose decimal form starts with `key` without being equal to it.
std::vector<std::uint64_t> suggestions(const std::vector<std::uint64_t>& recent, std::string_view key);

// The partner text's ID when "+ Add" may offer it: six digits and not yet a favourite.
std::optional<std::uint64_t> add_candidate(const std::vector<std::uint64_t>& favorites,
                                           std::string_view partner_text);

// received * 100 / total cut to 32 bits (0 for a total of 0); not clamped.
std::uint32_t receive_percent(std::uint64_t received, std::uint64_t total);
// The filled share of the receive bar, 0..1.
float receive_fraction(std::uint64_t received, std::uint64_t total);

// Whole seconds from `start` to `now`; 0 without a start or for one in the future.
std::uint64_t call_seconds(std::optional<backend::Clock::time_point> start, backend::Clock::time_point now);
// "mm:ss" below an hour, "h:mm:ss" from then on.
std::string duration_text(std::uint64_t seconds);

struct FooterStatus {
    std::string text;
    Rgba dot, colour;
};
// `sessions` counts the controller sessions that are live past any password; `waiting` the others.
FooterStatus footer_status(bool connected, bool controlled, std::size_t sessions, std::size_t waiting = 0);
// Why the partner text is no device ID (IDs have six digits or more), or nothing when it is one.
std::optional<std::string> partner_problem(std::string_view text);

// The peer of the header call button: `chat_peer` when it is a partner, else the first partner.
std::optional<std::uint64_t> call_peer(std::optional<std::uint64_t> chat_peer,
                                       const std::vector<std::uint64_t>& partners);
enum class CallClick { Start, Nothing, End };
CallClick call_click(backend::CallPhase phase);
// The answer face (true) or the hang-up face.
bool call_shows_answer(backend::CallPhase phase);

// The update button's left edge for a button `width` wide: 12 left of the leftmost tool button, or,
// when it would come within 12 of the end of the right column's title there, at the right end of the
// left column's band (12 left of the column border `cx`), never over the left title's end.
float update_button_left(float width, float leftmost_tool, float right_title_end, float cx,
                         float left_title_end);

// The digest handed to the install, in lower case; nullopt for one it refuses (not 64 hex digits).
std::optional<std::string> install_digest(std::string_view sha256);
// What the update button says once the install refused a release it could not check.
inline constexpr std::string_view UPDATE_REFUSED = "Cannot Install";
inline constexpr std::string_view UPDATE_REFUSED_TIP =
    "This update names no SHA-256 digest and cannot be installed";

// The first "{}" of a table text replaced by `value` (the text as it is when it has none).
std::string fill(std::string_view tmpl, std::string_view value);
// The placeholders of a table text replaced by the values in order, in one pass over the text: a
// value is never searched for placeholders. Placeholders without a value stay.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values);

// The card's own state between frames and the seams its tests replace.
struct CardState {
    bool partner_focused = false; // the partner field held the keyboard focus at the end of last frame
    // The partner asked for while off line, and until when it waits for the connection.
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> waiting_connect;
    bool unreachable = false; // the wait ended off line: the card says so until the service is reached
    // Why the partner text was not asked for, shown while the field still holds that text.
    std::optional<std::pair<std::string, std::string>> partner_problem; // text, why
    std::function<void(std::string url, std::string sha256)> install =
        [](std::string url, std::string sha256) { update::install(std::move(url), std::move(sha256)); };
    std::function<backend::Clock::time_point()> now = [] { return backend::Clock::now(); };
};

} // namespace gui
