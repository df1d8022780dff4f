#pragma once
// Feedback and diagnostics for support: the form on the Help & Feedback tab, the diagnostics row on
// the Maintenance tab, and the two submission threads with their request bodies and reply rules.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "backend/state.hpp"
#include "foundation/feedback.hpp"
#include "util/error.hpp"

namespace gui {

class GuiApp;

using SharedText = std::shared_ptr<backend::Guarded<std::optional<std::string>>>;

inline constexpr std::size_t SUBJECT_MAX = 120;
inline constexpr std::size_t MESSAGE_MAX = 4000;
inline constexpr std::size_t LOG_TAIL = 300'000;
inline constexpr std::chrono::seconds FEEDBACK_TIMEOUT{20};
inline constexpr std::chrono::seconds DIAGNOSTICS_TIMEOUT{30};

inline constexpr std::string_view SENDING = "Sending\u2026";
inline constexpr std::string_view SENT = "\u2713 Sent \u2014 thank you for your feedback!";
inline constexpr std::string_view DIAG_SENT =
    "\u2713 Diagnostics sent \u2014 thank you! I can see the logs now.";
inline constexpr std::string_view TOO_MANY =
    "You can send only one message per day. Please try again tomorrow.";
inline constexpr std::string_view NOT_SENT = "Could not send your message. Please try again.";
// The service already holds this very submission (it was sent before and its answer went astray, or
// it was sent twice): it is not stored again, and nothing is lost.
inline constexpr std::string_view ALREADY_SENT =
    "\u2713 We already have this message \u2014 it arrived earlier today. Thank you!";
inline constexpr std::string_view DIAG_ALREADY_SENT =
    "\u2713 Support already has these diagnostics \u2014 they arrived earlier.";
inline constexpr std::string_view DIAG_NOT_SENT = "Could not send the diagnostics. Please try again.";

// Whole days since 1970-01-01 UTC; 0 before then.
std::uint64_t day_number(std::chrono::system_clock::time_point t);

// QLM_API_BASE when set, else the built-in API base.
std::string api_base();

// A status text is good news when it starts with the check mark.
bool is_success_text(std::string_view text);

// The JSON bodies, keys in the order the service reads them.
std::string feedback_body(std::uint64_t device_id, const feedback::FeedbackRequest& fb);
std::string diagnostics_body(std::uint64_t device_id, std::string_view log,
                             const nlohmann::json& system_info);

// Invalid UTF-8 as U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// The log text sent with diagnostics: the file's last LOG_TAIL bytes from after their first line feed,
// or "(could not read {}: {})".
std::string log_tail(const std::filesystem::path& file);

// What a feedback exchange means: the status text and whether it counts as sent.
struct FeedbackOutcome {
    std::string status;
    bool sent = false;
};
FeedbackOutcome feedback_outcome(const Result<feedback::HttpReply>& reply);
std::string diagnostics_outcome(const Result<feedback::HttpReply>& reply);

// The thread bodies.
void submit_feedback(std::string api, feedback::FeedbackRequest fb, std::uint64_t device_id,
                     std::uint64_t today, backend::SharedSettings settings, SharedText result,
                     backend::SharedFlag busy);
void submit_diagnostics(std::string api, std::uint64_t device_id, SharedText result,
                        backend::SharedFlag busy);

// The form rows; `view` is the settings view's copy of this frame. Both advance `y`.
void feedback_form(GuiApp& app, ImDrawList* p, float x0, float x1, float& y, const settings::Settings& view);
void diagnostics_row(GuiApp& app, ImDrawList* p, float x0, float x1, float& y);

} // namespace gui
