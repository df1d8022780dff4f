#include "foundation/settings.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

#include "foundation/config.hpp"
#include "foundation/crypto.hpp"
#include "platform/autostart.hpp"
#include "platform/secret.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace settings {

namespace {

using Json = util::json::Json;
using Ids = std::vector<std::uint64_t>;
using Names = std::vector<std::pair<std::uint64_t, std::string>>;

// The password is a text in the file too, but stored protected.
struct Password {
    std::string Settings::*member;
};

using Member = std::variant<bool Settings::*, std::string Settings::*, Password, Ids Settings::*,
                            Names Settings::*, std::uint64_t Settings::*>;

struct Field {
    std::string_view key;
    Member member;
};

// The one list of keys: file order, reader and writer.
constexpr Field FIELDS[] = {
    {"start_with_windows", &Settings::start_with_windows},
    {"minimize_to_tray", &Settings::minimize_to_tray},
    {"theme", &Settings::theme},
    {"language", &Settings::language},
    {"require_approval", &Settings::require_approval},
    {"unattended_access", &Settings::unattended_access},
    {"notify_on_connect", &Settings::notify_on_connect},
    {"unattended_password", Password{&Settings::unattended_password}},
    {"allow_input", &Settings::allow_input},
    {"allow_clipboard", &Settings::allow_clipboard},
    {"allow_file_transfer", &Settings::allow_file_transfer},
    {"display_quality", &Settings::display_quality},
    {"hardware_accel", &Settings::hardware_accel},
    {"remove_wallpaper", &Settings::remove_wallpaper},
    {"check_updates", &Settings::check_updates},
    {"audio_input_device", &Settings::audio_input_device},
    {"audio_output_device", &Settings::audio_output_device},
    {"sound_chat", &Settings::sound_chat},
    {"sound_call", &Settings::sound_call},
    {"screenshot_dir", &Settings::screenshot_dir},
    {"favorites", &Settings::favorites},
    {"recent_ids", &Settings::recent_ids},
    {"device_names", &Settings::device_names},
    {"last_feedback_day", &Settings::last_feedback_day},
    {"rdp_notice_shown", &Settings::rdp_notice_shown},
};
static_assert(std::size(FIELDS) == 25);

template <class> inline constexpr bool always_false = false;

// A value that unprotects is the password; anything else was stored plainly by an earlier version and
// is taken as it is (the next save protects it).
std::string read_password(const std::string& stored, const fs::path& dir) {
    if (stored.empty()) return stored;
    auto blob = crypto::b64_decode(stored);
    if (!blob) return stored;
    auto plain = platform::secret::unprotect(*blob, dir);
    if (!plain || !util::is_valid_utf8(*plain)) return stored;
    return std::move(*plain);
}

bool read_ids(const Json& v, Ids& out) {
    if (!v.is_array()) return false;
    Ids ids;
    ids.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_number_unsigned()) return false;
        ids.push_back(e.get<std::uint64_t>());
    }
    out = std::move(ids);
    return true;
}

bool read_names(const Json& v, Names& out) {
    if (!v.is_array()) return false;
    Names names;
    names.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_string()) return false;
        names.emplace_back(e[0].get<std::uint64_t>(), e[1].get<std::string>());
    }
    out = std::move(names);
    return true;
}

void put_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void put_ids(std::string& out, const Ids& ids) {
    if (ids.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        put_indent(out, 2);
        out += std::to_string(ids[i]);
        out += i + 1 < ids.size() ? ",\n" : "\n";
    }
    put_indent(out, 1);
    out += ']';
}

void put_names(std::string& out, const Names& names) {
    if (names.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        put_indent(out, 2);
        out += "[\n";
        put_indent(out, 3);
        out += std::to_string(names[i].first);
        out += ",\n";
        put_indent(out, 3);
        util::json::append_string(out, names[i].second);
        out += '\n';
        put_indent(out, 2);
        out += i + 1 < names.size() ? "],\n" : "]\n";
    }
    put_indent(out, 1);
    out += ']';
}

std::shared_ptr<spdlog::logger> log() {
    return util::logger("quillmaren::settings");
}

} // namespace

bool password_set(std::string_view password) {
    return !util::trim_unicode(password).empty();
}

fs::path Settings::path() {
    return config::data_dir() / FILE_NAME;
}

std::optional<Settings> Settings::parse(std::string_view text, const fs::path& dir) {
    if (!util::is_valid_utf8(text)) return std::nullopt;
    auto parsed = util::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;

    Settings s;
    for (const Field& f : FIELDS) {
        auto it = obj.find(f.key);
        if (it == obj.end()) continue;
        const Json& v = *it;
        bool ok = std::visit(
            [&](auto m) -> bool {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, bool Settings::*>) {
                    if (!v.is_boolean()) return false;
                    s.*m = v.get<bool>();
                } else if constexpr (std::is_same_v<M, std::string Settings::*>) {
                    if (!v.is_string()) return false;
                    s.*m = v.get<std::string>();
                } else if constexpr (std::is_same_v<M, Password>) {
                    if (!v.is_string()) return false;
                    s.*(m.member) = read_password(v.get_ref<const std::string&>(), dir);
                } else if constexpr (std::is_same_v<M, Ids Settings::*>) {
                    return read_ids(v, s.*m);
                } else if constexpr (std::is_same_v<M, Names Settings::*>) {
                    return read_names(v, s.*m);
                } else if constexpr (std::is_same_v<M, std::uint64_t Settings::*>) {
                    if (!v.is_number_unsigned()) return false;
                    s.*m = v.get<std::uint64_t>();
                } else {
                    static_assert(always_false<M>);
                }
                return true;
            },
            f.member);
        if (!ok) return std::nullopt;
    }
    return s;
}

Result<std::string> Settings::serialize(const fs::path& dir) const {
    std::string out = "{\n";
    for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
        const Field& f = FIELDS[i];
        put_indent(out, 1);
        util::json::append_string(out, f.key);
        out += ": ";
        Result<> r = std::visit(
            [&](auto m) -> Result<> {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, bool Settings::*>) {
                    out += this->*m ? "true" : "false";
                } else if constexpr (std::is_same_v<M, std::string Settings::*>) {
                    util::json::append_string(out, this->*m);
                } else if constexpr (std::is_same_v<M, Password>) {
                    const std::string& pw = this->*(m.member);
                    if (!password_set(pw)) {
                        out += "\"\"";
                        return {};
                    }
                    auto blob = platform::secret::protect(pw, dir);
                    if (!blob)
                        return std::unexpected(
                            blob.error().context("could not protect the unattended password"));
                    util::json::append_string(out, crypto::b64_encode(*blob));
                } else if constexpr (std::is_same_v<M, Ids Settings::*>) {
                    put_ids(out, this->*m);
                } else if constexpr (std::is_same_v<M, Names Settings::*>) {
                    put_names(out, this->*m);
                } else if constexpr (std::is_same_v<M, std::uint64_t Settings::*>) {
                    out += std::to_string(this->*m);
                } else {
                    static_assert(always_false<M>);
                }
                return {};
            },
            f.member);
        if (!r) return std::unexpected(r.error());
        out += i + 1 < std::size(FIELDS) ? ",\n" : "\n";
    }
    out += '}';
    return out;
}

Settings Settings::load() {
    const fs::path dir = config::data_dir();
    auto text = util::read_private_file(dir / FILE_NAME); // it may hold the unattended password
    if (!text) return Settings{};
    return parse(*text, dir).value_or(Settings{});
}

Result<> Settings::save() const {
    // Writers on different threads take turns, so the file always ends as the last save left it.
    static std::mutex save_mu;
    std::lock_guard lk(save_mu);
    const fs::path dir = config::data_dir();
    auto bytes = serialize(dir);
    if (!bytes) return std::unexpected(bytes.error().context("could not save the settings"));
    return util::with_context(util::write_file_atomic(dir, FILE_NAME, *bytes, 0600),
                              "could not save the settings");
}

std::optional<std::string> Settings::device_name(std::uint64_t id) const {
    auto it =
        std::find_if(device_names.begin(), device_names.end(), [id](const auto& e) { return e.first == id; });
    if (it == device_names.end() || util::trim_unicode(it->second).empty()) return std::nullopt;
    // A file written before names were cleaned on arrival may still hold one as the peer sent it.
    return util::replace_controls(it->second);
}

void Settings::set_device_name(std::uint64_t id, std::string_view alias) {
    const std::string cleaned = util::replace_controls(util::trim_unicode(alias));
    const std::string_view name = cleaned;
    if (name.empty()) return;
    auto it =
        std::find_if(device_names.begin(), device_names.end(), [id](const auto& e) { return e.first == id; });
    if (it != device_names.end()) {
        if (it->second == name) return;
        it->second = std::string(name);
    } else {
        if (device_names.size() >= MAX_DEVICE_NAMES) device_names.erase(device_names.begin());
        device_names.emplace_back(id, std::string(name));
    }
    if (auto r = save(); !r) log()->warn("{}", r.error().chain());
}

void Settings::apply_start_with_windows(bool on) {
    auto exe = platform::autostart::current_executable();
    if (!exe) return;
    auto r = on ? platform::autostart::enable(*exe) : platform::autostart::disable();
    if (!r) log()->warn("{}", r.error().chain());
}

} // namespace settings
