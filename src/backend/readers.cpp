#include "backend/readers.hpp"

#include "backend/session.hpp"
#include "desktop/clipboard_files.hpp"
#include "util/env.hpp"

namespace backend {

QualityProfile profile_for(const settings::Settings& s) {
    QualityProfile p;
    if (s.display_quality == "quality")
        p = {50, 12'000'000, 20.0f, 0, 82, true};
    else if (s.display_quality == "speed")
        p = {28, 3'000'000, 30.0f, 1366, 45, true};
    else
        p = {40, 6'000'000, 25.0f, 1920, 60, true};
    p.hardware_accel = s.hardware_accel;
    return p;
}

QualityProfile quality_profile(const SharedSettings& settings) {
    std::lock_guard lk(settings->mu);
    return profile_for(settings->value);
}

AcceptPolicy AcceptPolicy::read(const SharedSettings& settings) {
    std::lock_guard lk(settings->mu);
    const auto& s = settings->value;
    AcceptPolicy p;
    p.require_approval = s.require_approval;
    p.unattended_access = s.unattended_access;
    p.password_set = settings::password_set(s.unattended_password);
    p.perms = rtc::HostPermissions{s.allow_input, s.allow_input, s.allow_clipboard, s.allow_file_transfer};
    return p;
}

bool must_ask(const AcceptPolicy& p, bool auto_accept) {
    if (auto_accept) return false;
    // Unattended acceptance needs a password, and then happens unless approval is required and
    // unattended access is off.
    return !(p.password_set && (!p.require_approval || p.unattended_access));
}

std::optional<std::string> host_password(const SharedSettings& settings) {
    {
        std::lock_guard lk(settings->mu);
        if (!settings->value.unattended_password.empty()) return settings->value.unattended_password;
    }
    return util::env_text("QLM_PASSWORD");
}

std::pair<std::string, std::string> audio_device_names(const SharedSettings& settings) {
    std::lock_guard lk(settings->mu);
    return {settings->value.audio_input_device, settings->value.audio_output_device};
}

std::string playback_device_name(const SharedSettings& settings) {
    std::lock_guard lk(settings->mu);
    return settings->value.audio_output_device;
}

bool chat_to_session(const SessionPtr& session, std::string text) {
    return session && session->send_chat(std::move(text));
}

std::vector<std::string> clipboard_file_list() {
    return clipboard_files::read_clipboard_files();
}

} // namespace backend
