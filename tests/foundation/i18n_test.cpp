// The text tables: language choice per thread, completeness of every table, and the fixed texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/i18n.hpp"

namespace {

using i18n::TextSlot;

std::size_t count_placeholders(std::string_view s) {
    std::size_t n = 0;
    for (auto p = s.find("{}"); p != std::string_view::npos; p = s.find("{}", p + 2))
        ++n;
    return n;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0xFFu >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

TextSlot slot(std::size_t i) {
    return static_cast<TextSlot>(i);
}

class I18n : public ::testing::Test {
protected:
    void TearDown() override { i18n::set_lang("en"); }
};

TEST_F(I18n, SetLangPicksExactTwoByteCodesOnly) {
    struct Case {
        std::string_view code;
        const i18n::StringTable* want;
    };
    const Case cases[] = {
        {"es", &i18n::ES},
        {"fr", &i18n::FR},
        {"de", &i18n::DE},
        {"pt", &i18n::PT},
        {"zh", &i18n::ZH},
        {"hi", &i18n::HI},
        {"bn", &i18n::BN},
        {"en", &i18n::EN},
        {"DE", &i18n::EN},
        {"De", &i18n::EN},
        {"de-DE", &i18n::EN},
        {"de_DE", &i18n::EN},
        {"", &i18n::EN},
        {"xx", &i18n::EN},
        {"d", &i18n::EN},
        {"deu", &i18n::EN},
        {" de", &i18n::EN},
        {std::string_view("d\0", 2), &i18n::EN},
        {std::string_view("de\0", 3), &i18n::EN},
    };
    for (const auto& c : cases) {
        i18n::set_lang("de"); // start from a non-English table so a no-op is caught
        i18n::set_lang(c.code);
        EXPECT_EQ(i18n::CUR, c.want) << "code `" << c.code << "`";
    }
}

TEST_F(I18n, GermanThenUnknownCodeFallsBackToEnglish) {
    i18n::set_lang("de");
    EXPECT_STREQ(i18n::CUR->settings_title.utf8(), "Einstellungen");
    EXPECT_STREQ(i18n::text(TextSlot::settings_title).utf8(), "Einstellungen");
    i18n::set_lang("xx");
    EXPECT_STREQ(i18n::CUR->settings_title.utf8(), "Settings");
}

TEST_F(I18n, ChoiceIsPerThread) {
    i18n::set_lang("de");
    std::string other_before, other_after;
    std::thread t([&] {
        other_before = i18n::CUR->settings_title.utf8();
        i18n::set_lang("fr");
        other_after = i18n::CUR->settings_title.utf8();
    });
    t.join();
    EXPECT_EQ(other_before, "Settings");
    EXPECT_EQ(other_after, "Paramètres");
    EXPECT_STREQ(i18n::CUR->settings_title.utf8(), "Einstellungen"); // the other thread's choice did not leak
}

TEST_F(I18n, IndexAccessorMatchesNamedFields) {
    EXPECT_EQ(static_cast<std::size_t>(TextSlot::ringtone_label), i18n::SLOT_COUNT - 1);
    EXPECT_EQ(i18n::text(i18n::EN, TextSlot::settings_title).utf8(), i18n::EN.settings_title.utf8());
    EXPECT_EQ(i18n::text(i18n::ZH, TextSlot::receiving_progress).utf8(), i18n::ZH.receiving_progress.utf8());
    EXPECT_EQ(i18n::text(i18n::BN, TextSlot::ringtone_label).utf8(), i18n::BN.ringtone_label.utf8());
    EXPECT_EQ(i18n::slot_name(TextSlot::chat_2), "chat_2");
    EXPECT_EQ(i18n::slot_name(slot(41)), "quality_quality");
    EXPECT_STREQ(i18n::text(i18n::EN, slot(i18n::SLOT_COUNT)).utf8(), "");
}

TEST(I18nTables, EveryTableHasAllSlotsWithTheEnglishPlaceholders) {
    for (const auto& lang : i18n::LANGUAGES) {
        for (std::size_t i = 0; i < i18n::SLOT_COUNT; ++i) {
            SCOPED_TRACE(std::string(lang.code) + " slot " + std::to_string(i) + " " +
                         std::string(i18n::slot_name(slot(i))));
            const char* s = i18n::text(*lang.table, slot(i)).utf8();
            ASSERT_NE(s, nullptr);
            std::string_view text(s);
            std::string_view en(i18n::text(i18n::EN, slot(i)).utf8());
            EXPECT_FALSE(text.empty());
            EXPECT_NE(text.front(), ' ');
            EXPECT_NE(text.back(), ' ');
            EXPECT_TRUE(valid_utf8(text));
            EXPECT_EQ(count_placeholders(text), count_placeholders(en));
            // A stray brace would be left on screen by the placeholder filler.
            auto n = static_cast<long>(count_placeholders(en));
            EXPECT_EQ(std::count(text.begin(), text.end(), '{'), n);
            EXPECT_EQ(std::count(text.begin(), text.end(), '}'), n);
        }
    }
}

TEST(I18nTables, FixedRowsOfOtherLanguages) {
    struct Row {
        TextSlot slot;
        const char* es;
        const char* fr;
        const char* de;
        const char* zh;
    };
    const Row rows[] = {
        {TextSlot::settings_title, "Configuración", "Paramètres", "Einstellungen", "设置"},
        {TextSlot::receiving_progress, "Recibiendo  {}  ·  {}%", "Réception  {}  ·  {} %",
         "Empfang  {}  ·  {}%", "接收中  {}  ·  {}%"},
        {TextSlot::controlling_count, "controlando {} remoto(s)", "contrôle de {} poste(s) distant(s)",
         "{} Gerät(e) gesteuert", "正在控制 {} 台远程设备"},
        {TextSlot::quality_quality, "Calidad", "Qualité", "Qualität", "画质优先"},
        {TextSlot::tray_show, "Mostrar Quillmaren", "Afficher Quillmaren", "Quillmaren anzeigen",
         "显示 Quillmaren"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(i18n::slot_name(r.slot)));
        EXPECT_STREQ(i18n::text(i18n::ES, r.slot).utf8(), r.es);
        EXPECT_STREQ(i18n::text(i18n::FR, r.slot).utf8(), r.fr);
        EXPECT_STREQ(i18n::text(i18n::DE, r.slot).utf8(), r.de);
        EXPECT_STREQ(i18n::text(i18n::ZH, r.slot).utf8(), r.zh);
    }
    for (const auto& lang : i18n::LANGUAGES) {
        SCOPED_TRACE(std::string(lang.code));
        EXPECT_STREQ(lang.table->chat_1.utf8(), lang.table->chat_2.utf8());
        // The product name stays untranslated, and every language keeps the blanks around the dot.
        EXPECT_NE(std::string_view(lang.table->tray_show.utf8()).find("Quillmaren"), std::string_view::npos);
        EXPECT_NE(std::string_view(lang.table->receiving_progress.utf8()).find("  {}  ·  {}"),
                  std::string_view::npos);
    }
    for (const auto* t : {&i18n::EN, &i18n::ES, &i18n::FR, &i18n::DE, &i18n::PT})
        EXPECT_STREQ(t->chat_1.utf8(), "Chat");
    EXPECT_STREQ(i18n::ZH.chat_1.utf8(), "聊天");
}

TEST(I18nTables, EnglishTextsAreTheSystemsOwn) {
    struct Row {
        TextSlot slot;
        const char* text;
    };
    const Row rows[] = {
        {TextSlot::settings_title, "Settings"},
        {TextSlot::my_id_label, "My ID"},
        {TextSlot::connect_to_partner, "Connect to a Partner"},
        {TextSlot::your_id_caption, "YOUR ID"},
        {TextSlot::copy_id_button, "Copy ID"},
        {TextSlot::new_id_button, "Generate a new ID"},
        {TextSlot::controlled_by, "Your screen is controlled by ID {}"},
        {TextSlot::end_session_button, "End the session"},
        {TextSlot::receiving_progress, "Receiving  {}  ·  {}%"},
        {TextSlot::share_hint,
         "Share this ID with your partner. Approve the request to start remote access."},
        {TextSlot::partner_id_caption, "PARTNER ID"},
        {TextSlot::partner_id_hint, "Enter 6-digit ID"},
        {TextSlot::connect_button, "Connect"},
        {TextSlot::approve_hint, "Your partner will need to approve the connection."},
        {TextSlot::status_connected, "Connected"},
        {TextSlot::status_ready, "Ready to connect"},
        {TextSlot::controlling_count, "controlling {} remote(s)"},
        {TextSlot::encrypted_note, "End-to-end encrypted"},
        {TextSlot::close_settings, "Close settings"},
        {TextSlot::section_general, "General"},
        {TextSlot::section_security, "Security"},
        {TextSlot::section_permissions, "Permissions"},
        {TextSlot::section_performance, "Performance"},
        {TextSlot::section_maintenance, "Maintenance"},
        {TextSlot::start_with_windows_label, "Start with Windows"},
        {TextSlot::minimize_to_tray_label, "Minimize to system tray"},
        {TextSlot::theme_label, "Theme"},
        {TextSlot::theme_light, "Light"},
        {TextSlot::theme_dark, "Dark"},
        {TextSlot::theme_system, "System"},
        {TextSlot::language_label, "Language"},
        {TextSlot::require_approval_label, "Require approval for every connection"},
        {TextSlot::unattended_access_label, "Unattended access"},
        {TextSlot::notify_on_connect_label, "Show notification when someone connects"},
        {TextSlot::unattended_password_label, "Unattended-access password"},
        {TextSlot::password_not_set, "not set"},
        {TextSlot::allow_input_label, "Allow keyboard and mouse control"},
        {TextSlot::allow_clipboard_label, "Allow clipboard sharing"},
        {TextSlot::allow_file_transfer_label, "Allow file transfer"},
        {TextSlot::display_quality_label, "Display quality"},
        {TextSlot::quality_auto, "Auto"},
        {TextSlot::quality_quality, "Quality"},
        {TextSlot::quality_speed, "Speed"},
        {TextSlot::hardware_accel_label, "Hardware acceleration"},
        {TextSlot::check_updates_label, "Check for updates automatically"},
        {TextSlot::diagnostic_logs, "View diagnostic logs"},
        {TextSlot::open_logs_button, "Open Logs"},
        {TextSlot::reset_settings, "Reset settings"},
        {TextSlot::reset_defaults_button, "Reset to Defaults"},
        {TextSlot::wants_control, "{} wants to control this PC"},
        {TextSlot::allow_use, "Allow this connection to use:"},
        {TextSlot::perm_keyboard, "Keyboard"},
        {TextSlot::perm_mouse, "Mouse"},
        {TextSlot::perm_clipboard, "Clipboard"},
        {TextSlot::allow_button, "Allow"},
        {TextSlot::deny_button, "Deny"},
        {TextSlot::controlling, "Controlling {}"},
        {TextSlot::connecting_to, "Connecting to {}…"},
        {TextSlot::send_file_button, "Send file"},
        {TextSlot::disconnect_button, "Disconnect"},
        {TextSlot::password_required, "This computer requires a password"},
        {TextSlot::password_hint, "password"},
        {TextSlot::waiting_video, "waiting for video…"},
        {TextSlot::status_connecting, "connecting…"},
        {TextSlot::tray_show, "Show Quillmaren"},
        {TextSlot::tray_quit, "Quit"},
        {TextSlot::waiting_accept, "Waiting for {} to accept…"},
        {TextSlot::approve_remote_hint, "Approve the request on the other computer to begin."},
        {TextSlot::loading_screen, "Connected — loading the screen…"},
        {TextSlot::not_connected, "Not connected to server"},
        {TextSlot::chat_1, "Chat"},
        {TextSlot::chat_2, "Chat"},
        {TextSlot::send_button, "Send"},
        {TextSlot::type_message_hint, "Type a message…"},
        {TextSlot::no_messages, "No messages yet. Say hello!"},
        {TextSlot::chat_with, "Chat with {}"},
        {TextSlot::start_call_button, "Start voice call"},
        {TextSlot::end_call_button, "End call"},
        {TextSlot::calling, "Calling {}…"},
        {TextSlot::incoming_call, "Incoming call from {}"},
        {TextSlot::on_call, "On call with {}"},
        {TextSlot::accept_button, "Accept"},
        {TextSlot::decline_button, "Decline"},
        {TextSlot::section_voice_call, "Voice call"},
        {TextSlot::microphone_label, "Microphone"},
        {TextSlot::speaker_label, "Speaker"},
        {TextSlot::system_default, "System default"},
        {TextSlot::section_sounds, "Sounds"},
        {TextSlot::chat_sound_label, "Chat message sound"},
        {TextSlot::ringtone_label, "Incoming call ringtone"},
    };
    static_assert(std::size(rows) == i18n::SLOT_COUNT);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].slot), i);
        EXPECT_STREQ(i18n::text(i18n::EN, rows[i].slot).utf8(), rows[i].text)
            << i18n::slot_name(rows[i].slot);
    }
}

} // namespace
