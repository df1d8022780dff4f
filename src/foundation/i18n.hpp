#pragma once
// The fixed texts of the desktop window in eight languages, and the table the calling thread shows.
// Only the GUI thread chooses a language; every other thread keeps English.

#include <array>
#include <cstddef>
#include <string_view>

namespace i18n {

// The slots in table order: the field order of StringTable, the numbering of TextSlot.
#define QLM_I18N_SLOTS(X)                                                                                    \
    X(settings_title)                                                                                        \
    X(my_id_label)                                                                                           \
    X(connect_to_partner)                                                                                    \
    X(your_id_caption)                                                                                       \
    X(copy_id_button)                                                                                        \
    X(new_id_button)                                                                                         \
    X(controlled_by)                                                                                         \
    X(end_session_button)                                                                                    \
    X(receiving_progress)                                                                                    \
    X(share_hint)                                                                                            \
    X(partner_id_caption)                                                                                    \
    X(partner_id_hint)                                                                                       \
    X(connect_button)                                                                                        \
    X(approve_hint)                                                                                          \
    X(status_connected)                                                                                      \
    X(status_ready)                                                                                          \
    X(controlling_count)                                                                                     \
    X(encrypted_note)                                                                                        \
    X(close_settings)                                                                                        \
    X(section_general)                                                                                       \
    X(section_security)                                                                                      \
    X(section_permissions)                                                                                   \
    X(section_performance)                                                                                   \
    X(section_maintenance)                                                                                   \
    X(start_with_windows_label)                                                                              \
    X(minimize_to_tray_label)                                                                                \
    X(theme_label)                                                                                           \
    X(theme_light)                                                                                           \
    X(theme_dark)                                                                                            \
    X(theme_system)                                                                                          \
    X(language_label)                                                                                        \
    X(require_approval_label)                                                                                \
    X(unattended_access_label)                                                                               \
    X(notify_on_connect_label)                                                                               \
    X(unattended_password_label)                                                                             \
    X(password_not_set)                                                                                      \
    X(allow_input_label)                                                                                     \
    X(allow_clipboard_label)                                                                                 \
    X(allow_file_transfer_label)                                                                             \
    X(display_quality_label)                                                                                 \
    X(quality_auto)                                                                                          \
    X(quality_quality)                                                                                       \
    X(quality_speed)                                                                                         \
    X(hardware_accel_label)                                                                                  \
    X(check_updates_label)                                                                                   \
    X(diagnostic_logs)                                                                                       \
    X(open_logs_button)                                                                                      \
    X(reset_settings)                                                                                        \
    X(reset_defaults_button)                                                                                 \
    X(wants_control)                                                                                         \
    X(allow_use)                                                                                             \
    X(perm_keyboard)                                                                                         \
    X(perm_mouse)                                                                                            \
    X(perm_clipboard)                                                                                        \
    X(allow_button)                                                                                          \
    X(deny_button)                                                                                           \
    X(controlling)                                                                                           \
    X(connecting_to)                                                                                         \
    X(send_file_button)                                                                                      \
    X(disconnect_button)                                                                                     \
    X(password_required)                                                                                     \
    X(password_hint)                                                                                         \
    X(waiting_video)                                                                                         \
    X(status_connecting)                                                                                     \
    X(tray_show)                                                                                             \
    X(tray_quit)                                                                                             \
    X(waiting_accept)                                                                                        \
    X(approve_remote_hint)                                                                                   \
    X(loading_screen)                                                                                        \
    X(not_connected)                                                                                         \
    X(chat_1)                                                                                                \
    X(chat_2)                                                                                                \
    X(send_button)                                                                                           \
    X(type_message_hint)                                                                                     \
    X(no_messages)                                                                                           \
    X(chat_with)                                                                                             \
    X(start_call_button)                                                                                     \
    X(end_call_button)                                                                                       \
    X(calling)                                                                                               \
    X(incoming_call)                                                                                         \
    X(on_call)                                                                                               \
    X(accept_button)                                                                                         \
    X(decline_button)                                                                                        \
    X(section_voice_call)                                                                                    \
    X(microphone_label)                                                                                      \
    X(speaker_label)                                                                                         \
    X(system_default)                                                                                        \
    X(section_sounds)                                                                                        \
    X(chat_sound_label)                                                                                      \
    X(ringtone_label)

// One fixed text of a table, UTF-8. It does not turn into characters by itself: the desktop GUI draws
// a table text only in the spelling its font set-up shaped (gui::tr), and a surface that shapes text
// itself (tray menu, notifications, window titles) asks for utf8() by name.
class Text {
public:
    constexpr Text(const char* utf8) : s_(utf8) {}
    constexpr const char* utf8() const { return s_; }

private:
    const char* s_;
};

struct StringTable {
#define QLM_I18N_FIELD(name) Text name;
    QLM_I18N_SLOTS(QLM_I18N_FIELD)
#undef QLM_I18N_FIELD
};

// Slot numbers, for code that reads a table by index.
enum class TextSlot : std::size_t {
#define QLM_I18N_ENUM(name) name,
    QLM_I18N_SLOTS(QLM_I18N_ENUM)
#undef QLM_I18N_ENUM
};

inline constexpr std::size_t SLOT_COUNT = 90;

extern const StringTable EN, ES, FR, DE, PT, ZH, HI, BN;

struct Language {
    std::string_view code;
    const StringTable* table;
};

// English first, then the order in which set_lang tries the codes.
inline constexpr std::array<Language, 8> LANGUAGES{
    {{"en", &EN}, {"es", &ES}, {"fr", &FR}, {"de", &DE}, {"pt", &PT}, {"zh", &ZH}, {"hi", &HI}, {"bn", &BN}}};

// The table of the calling thread; English until set_lang is called on that thread. Defined inline
// with a constant initializer so every reader accesses the slot directly, without a TLS wrapper.
inline thread_local const StringTable* CUR = &EN;

// Exact two-byte codes only: "DE", "de-DE" or "" select English.
void set_lang(std::string_view code);

Text text(const StringTable& table, TextSlot slot);
// Reads the calling thread's current table.
Text text(TextSlot slot);
// The field name of a slot ("settings_title"), for diagnostics and tests.
std::string_view slot_name(TextSlot slot);

} // namespace i18n
