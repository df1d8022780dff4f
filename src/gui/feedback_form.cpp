#include "gui/feedback_form.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "gui/app.hpp"
#include "gui/painters.hpp"
#include "gui/settings_widgets.hpp"
#include "protocol/signed_request.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The sorted system record as an ordered value, its key order kept.
ordered_json ordered(const json& j) {
    return ordered_json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string network_error(const util::Error& e) {
    return fmt::format("Network error \u2014 check your connection ({})", e.message());
}

std::string server_error(long status) {
    return fmt::format("Server error ({}). Please try again later.", status);
}

// The service's refusal of a signed request it stored before: the submission has arrived.
bool already_stored(const feedback::HttpReply& reply) {
    if (reply.status != 409) return false;
    const json r = json::parse(reply.body, nullptr, false);
    if (!r.is_object()) return false;
    const auto reason = r.find("reason");
    return reason != r.end() && reason->is_string() && *reason == signed_request::REPEAT_REASON;
}

void store(const SharedText& slot, std::string text) {
    std::lock_guard lk(slot->mu);
    slot->value = std::move(text);
}

std::optional<std::string> read_slot(const SharedText& slot) {
    std::lock_guard lk(slot->mu);
    return slot->value;
}

std::uint64_t own_id(GuiApp& app) {
    if (!app.shared) return 0;
    std::lock_guard lk(app.shared->mu);
    return app.shared->value.my_id.value_or(0);
}

std::string trimmed(std::string_view s) {
    return std::string(util::trim_unicode(s));
}

} // namespace

std::uint64_t day_number(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 86400;
}

std::string api_base() {
    return util::env_text("QLM_API_BASE").value_or(config::builtin_api_base());
}

bool is_success_text(std::string_view text) {
    return text.size() >= 3 && text.starts_with("\u2713");
}

std::string feedback_body(std::uint64_t device_id, const feedback::FeedbackRequest& fb) {
    ordered_json j;
    j["device_id"] = device_id;
    j["category"] = fb.category;
    j["subject"] = fb.subject;
    j["message"] = fb.message;
    j["system_info"] = ordered(fb.system_info);
    return dump(j);
}

std::string diagnostics_body(std::uint64_t device_id, std::string_view log, const json& system_info) {
    ordered_json j;
    j["device_id"] = device_id;
    j["log"] = std::string(log);
    j["note"] = "sent from Maintenance";
    j["system_info"] = ordered(system_info);
    return dump(j);
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\uFFFD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += s[i++];
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b >= 0xE1 && b <= 0xEF) {
            need = 2;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < s.size()) {
            const auto c = static_cast<unsigned char>(s[j]);
            if (c < lo || c > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need)
            out.append(s.substr(i, j - i));
        else
            out += REPLACEMENT;
        i = j;
    }
    return out;
}

std::string log_tail(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        return fmt::format("(could not read {}: {})", file.string(),
                           std::error_code(err, std::system_category()).message());
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fmt::format("(could not read {}: read error)", file.string());
    std::string_view window(bytes);
    if (window.size() > LOG_TAIL) window.remove_prefix(window.size() - LOG_TAIL);
    if (auto lf = window.find('\n'); lf != std::string_view::npos) window.remove_prefix(lf + 1);
    return lossy_utf8(window);
}

FeedbackOutcome feedback_outcome(const Result<feedback::HttpReply>& reply) {
    if (!reply) return {network_error(reply.error()), false};
    const long status = reply->status;
    if (status == 429) return {std::string(TOO_MANY), false};
    if (already_stored(*reply)) return {std::string(ALREADY_SENT), true};
    if (status < 200 || status > 299) return {server_error(status), false};
    const json r = json::parse(reply->body, nullptr, false);
    // A present, false "ok" is a refusal whatever else the reply holds; any other body counts as sent.
    if (r.is_object()) {
        auto ok = r.find("ok");
        if (ok != r.end() && ok->is_boolean() && !ok->get<bool>()) {
            auto err = r.find("error");
            if (err != r.end() && err->is_string() && !err->get<std::string>().empty())
                return {err->get<std::string>(), false};
            return {std::string(NOT_SENT), false};
        }
    }
    return {std::string(SENT), true};
}

std::string diagnostics_outcome(const Result<feedback::HttpReply>& reply) {
    if (!reply) return network_error(reply.error());
    if (reply->status >= 200 && reply->status <= 299) return std::string(DIAG_SENT);
    if (already_stored(*reply)) return std::string(DIAG_ALREADY_SENT);
    return server_error(reply->status);
}

void submit_feedback(std::string api, feedback::FeedbackRequest fb, std::uint64_t device_id,
                     std::uint64_t today, backend::SharedSettings settings, SharedText result,
                     backend::SharedFlag busy) {
    const FeedbackOutcome out = feedback_outcome(feedback::post_signed(
        api, "/system/feedback_submit.php", feedback_body(device_id, fb), FEEDBACK_TIMEOUT));
    if (out.sent && settings) {
        std::lock_guard lk(settings->mu);
        settings->value.last_feedback_day = today;
        (void)settings->value.save();
    }
    store(result, out.status);
    busy->store(false);
}

void submit_diagnostics(std::string api, std::uint64_t device_id, SharedText result,
                        backend::SharedFlag busy) {
    const std::string log = log_tail(config::data_dir() / "quillmaren.log");
    const std::string body = diagnostics_body(device_id, log, feedback::system_info(device_id));
    store(result, diagnostics_outcome(
                      feedback::post_signed(api, "/system/diag_submit.php", body, DIAGNOSTICS_TIMEOUT)));
    busy->store(false);
}

void feedback_form(GuiApp& app, ImDrawList* p, float x0, float x1, float& y, const settings::Settings& view) {
    const ImU32 green = packed(ACCENT_TEXT);
    draw_text(p, Family::Bold, 12, ImVec2(x0, y), Anchor::LeftTop, green, "HELP & FEEDBACK");
    y += 30;
    draw_text(p, Family::Semibold, 12.5f, ImVec2(x0, y), Anchor::LeftTop, pal(12),
              "Question, bug, or idea? Send it to our team \u2014 we read every message.");
    y += 26;
    static const std::vector<SegOption> categories{{"help", "Help"},
                                                   {"feedback", "Feedback"},
                                                   {"error", "Error Report"},
                                                   {"feature", "Feature Request"}};
    seg_field(p, x0, x1, y, "", app.fb_category, categories);

    const float W = std::min(x1 - x0, 440.0f);
    auto box = [&](float h) {
        p->AddRectFilled(ImVec2(x0, y), ImVec2(x0 + W, y + h), pal(14), 8);
        p->AddRect(ImVec2(x0, y), ImVec2(x0 + W, y + h), pal(15), 8, 0, 1.5f);
    };
    draw_text(p, Family::Semibold, 13, ImVec2(x0, y), Anchor::LeftTop, pal(2), "Subject");
    y += 20;
    box(32);
    FieldStyle subject{Family::Semibold, 13.5f, pal(10), pal(16), SUBJECT_MAX, false, 0};
    text_field("##fb_subject", app.fb_subject, "A short summary", ImVec2(x0 + 10, y + 7), ImVec2(W - 20, 20),
               subject);
    y += 38;
    draw_text(p, Family::Semibold, 13, ImVec2(x0, y), Anchor::LeftTop, pal(2), "Your Message");
    y += 20;
    box(92);
    FieldStyle message{Family::Semibold, 13, pal(10), pal(16), MESSAGE_MAX, false, 4};
    text_field("##fb_message", app.fb_message, "Describe it here\u2026", ImVec2(x0 + 10, y + 8),
               ImVec2(W - 20, 76), message);
    y += 100;

    const std::uint64_t today = app.settings_state.today ? app.settings_state.today() : 0;
    const bool busy = app.fb_busy->load();
    const bool sendable = !busy && view.last_feedback_day != today && !trimmed(app.fb_subject).empty() &&
                          !trimmed(app.fb_message).empty();
    const ImVec2 b0(x0, y), b1(x0 + 130, y + 38);
    const Hit send = hit_area("fb_send", {}, b0, ImVec2(130, 38));
    const ImU32 fill_colour = !sendable ? pal(23) : send.hovered ? rgba(35, 198, 144) : rgba(34, 189, 138);
    p->AddRectFilled(b0, b1, fill_colour, 9);
    draw_text(p, Family::Bold, 14, ImVec2(x0 + 65, y + 19), Anchor::Center, sendable ? pal(0) : pal(12),
              busy ? SENDING : std::string_view("Send"));

    std::string status;
    ImU32 colour = pal(12);
    const std::optional<std::string> stored = read_slot(app.fb_result);
    if (view.last_feedback_day == today) {
        status = "You've already sent a message today. Thank you!";
        colour = green;
    } else if (stored) {
        status = *stored;
        colour = is_success_text(status) ? green : packed(ERROR_RED);
    } else {
        status = "You can send one message per day.";
    }
    wrapped(p, x0 + 146, y + 19 - 8, std::max(x1 - (x0 + 130) - 20, 80.0f), status, Family::Semibold, 12.5f,
            colour);

    if (send.clicked && sendable) {
        const std::uint64_t id = own_id(app);
        feedback::FeedbackRequest fb{app.fb_category, trimmed(app.fb_subject), trimmed(app.fb_message),
                                     feedback::system_info(id)};
        app.fb_busy->store(true);
        store(app.fb_result, std::string(SENDING));
        auto body = [api = api_base(), fb = std::move(fb), id, today, settings = app.settings,
                     result = app.fb_result, flag = app.fb_busy]() mutable {
            submit_feedback(std::move(api), std::move(fb), id, today, settings, result, flag);
        };
        if (!app.settings_state.spawn || !app.settings_state.spawn(std::move(body))) {
            store(app.fb_result, std::string(NOT_SENT));
            app.fb_busy->store(false);
        }
    }
    y += 18;
    if (busy) app.frame_wanted = true;
}

void diagnostics_row(GuiApp& app, ImDrawList* p, float x0, float x1, float& y) {
    const bool busy = app.diag_busy->load();
    const bool clicked = button_field(p, x0, x1, y, "Send diagnostics to support",
                                      busy ? SENDING : std::string_view("Send diagnostics"));
    if (clicked && !busy) {
        const std::uint64_t id = own_id(app);
        app.diag_busy->store(true);
        store(app.diag_result, std::string(SENDING));
        auto body = [api = api_base(), id, result = app.diag_result, flag = app.diag_busy]() mutable {
            submit_diagnostics(std::move(api), id, result, flag);
        };
        if (!app.settings_state.spawn || !app.settings_state.spawn(std::move(body))) {
            store(app.diag_result, std::string(DIAG_NOT_SENT));
            app.diag_busy->store(false);
        }
    }
    if (const auto text = read_slot(app.diag_result)) {
        const ImU32 colour = is_success_text(*text) ? packed(ACCENT_TEXT)
                             : *text == SENDING     ? pal(12)
                                                    : packed(ERROR_RED);
        y += wrapped(p, x0, y, x1 - x0, *text, Family::Semibold, 12, colour) + 8;
    }
    if (busy) app.frame_wanted = true;
}

} // namespace gui
