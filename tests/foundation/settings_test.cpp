// settings.json: exact layout, the reader rules, the password at rest, aliases and failed saves.
#include "support/settings_fixture.hpp"

#include <functional>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/settings.hpp"

namespace {

namespace fs = std::filesystem;
using settings::Settings;

class SettingsFile : public qlm_test::ScratchPc {};

constexpr std::string_view DEFAULT_FILE = R"({
  "start_with_windows": false,
  "minimize_to_tray": false,
  "theme": "light",
  "language": "en",
  "require_approval": true,
  "unattended_access": false,
  "notify_on_connect": true,
  "unattended_password": "",
  "allow_input": true,
  "allow_clipboard": true,
  "allow_file_transfer": true,
  "display_quality": "auto",
  "hardware_accel": true,
  "remove_wallpaper": true,
  "check_updates": true,
  "audio_input_device": "",
  "audio_output_device": "",
  "sound_chat": true,
  "sound_call": true,
  "screenshot_dir": "",
  "favorites": [],
  "recent_ids": [],
  "device_names": [],
  "last_feedback_day": 0,
  "rdp_notice_shown": false
})";

Settings full_record() {
    Settings s;
    s.start_with_windows = true;
    s.minimize_to_tray = true;
    s.theme = "dark";
    s.language = "de";
    s.require_approval = false;
    s.unattended_access = true;
    s.notify_on_connect = false;
    s.allow_input = false;
    s.allow_clipboard = false;
    s.allow_file_transfer = false;
    s.display_quality = "speed";
    s.hardware_accel = false;
    s.remove_wallpaper = false;
    s.check_updates = false;
    s.audio_input_device = "Mikrofon (USB) é";
    s.audio_output_device = "Speakers \"Desk\"";
    s.sound_chat = false;
    s.sound_call = false;
    s.screenshot_dir = "/home/ana/Bilder\\neu\t\x01\x7f";
    s.favorites = {12, 18446744073709551615ull};
    s.recent_ids = {345678};
    s.device_names = {{12, "Büro"}, {99, "Laptop\n2"}};
    s.last_feedback_day = 20437;
    s.rdp_notice_shown = true;
    return s;
}

constexpr std::string_view FULL_FILE = R"({
  "start_with_windows": true,
  "minimize_to_tray": true,
  "theme": "dark",
  "language": "de",
  "require_approval": false,
  "unattended_access": true,
  "notify_on_connect": false,
  "unattended_password": "",
  "allow_input": false,
  "allow_clipboard": false,
  "allow_file_transfer": false,
  "display_quality": "speed",
  "hardware_accel": false,
  "remove_wallpaper": false,
  "check_updates": false,
  "audio_input_device": "Mikrofon (USB) é",
  "audio_output_device": "Speakers \"Desk\"",
  "sound_chat": false,
  "sound_call": false,
  "screenshot_dir": "/home/ana/Bilder\\neu\t\u0001)"
                                       "\x7f"
                                       R"(",
  "favorites": [
    12,
    18446744073709551615
  ],
  "recent_ids": [
    345678
  ],
  "device_names": [
    [
      12,
      "Büro"
    ],
    [
      99,
      "Laptop\n2"
    ]
  ],
  "last_feedback_day": 20437,
  "rdp_notice_shown": true
})";

// The same record through nlohmann's ordered pretty printer: an independent view of the layout.
std::string ordered_dump(const Settings& s) {
    nlohmann::ordered_json j;
    j["start_with_windows"] = s.start_with_windows;
    j["minimize_to_tray"] = s.minimize_to_tray;
    j["theme"] = s.theme;
    j["language"] = s.language;
    j["require_approval"] = s.require_approval;
    j["unattended_access"] = s.unattended_access;
    j["notify_on_connect"] = s.notify_on_connect;
    j["unattended_password"] = s.unattended_password;
    j["allow_input"] = s.allow_input;
    j["allow_clipboard"] = s.allow_clipboard;
    j["allow_file_transfer"] = s.allow_file_transfer;
    j["display_quality"] = s.display_quality;
    j["hardware_accel"] = s.hardware_accel;
    j["remove_wallpaper"] = s.remove_wallpaper;
    j["check_updates"] = s.check_updates;
    j["audio_input_device"] = s.audio_input_device;
    j["audio_output_device"] = s.audio_output_device;
    j["sound_chat"] = s.sound_chat;
    j["sound_call"] = s.sound_call;
    j["screenshot_dir"] = s.screenshot_dir;
    j["favorites"] = s.favorites;
    j["recent_ids"] = s.recent_ids;
    j["device_names"] = nlohmann::ordered_json::array();
    for (const auto& [id, name] : s.device_names)
        j["device_names"].push_back({id, name});
    j["last_feedback_day"] = s.last_feedback_day;
    j["rdp_notice_shown"] = s.rdp_notice_shown;
    return j.dump(2);
}

TEST_F(SettingsFile, DefaultsAreWrittenByteForByte) {
    ASSERT_TRUE(Settings{}.save());
    EXPECT_EQ(Settings::path(), settings_file());
    auto text = read(settings_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, DEFAULT_FILE);
    EXPECT_EQ(*text, ordered_dump(Settings{}));
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 26); // brace, 25 keys, brace without line end
    EXPECT_EQ(mode_of(settings_file()), 0600u);
    EXPECT_FALSE(fs::exists(key_file())) << "no password, so no key is needed";
}

TEST_F(SettingsFile, FullRecordIsWrittenByteForByteAndReadBack) {
    const Settings s = full_record();
    ASSERT_TRUE(s.save());
    auto text = read(settings_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, FULL_FILE);
    EXPECT_EQ(*text, ordered_dump(s));
    EXPECT_EQ(Settings::load(), s);
}

TEST_F(SettingsFile, ReaderRules) {
    using Edit = std::function<void(Settings&)>;
    struct Case {
        const char* name;
        std::string file;
        Edit expect; // applied to the defaults; empty: the defaults
    };
    const Edit dark = [](Settings& s) { s.theme = "dark"; };
    const std::string full(FULL_FILE);
    const Case cases[] = {
        {"empty object", "{}", {}},
        {"only the theme", R"({"theme":"dark"})", dark},
        {"white space around the object", " \n\t{\"theme\":\"dark\"}\r\n ", dark},
        {"unknown keys of any shape are skipped",
         R"({"future":{"a":[1,{"b":null}]},"theme":"dark","x":-1.5})", dark},
        {"largest ID", R"({"favorites":[18446744073709551615,0]})",
         [](Settings& s) {
             s.favorites = {18446744073709551615ull, 0};
         }},
        {"a pair of ID and alias", R"({"device_names":[[7,""],[7,"b"]]})",
         [](Settings& s) {
             s.device_names = {{7, ""}, {7, "b"}};
         }},
        {"the whole record", full, [](Settings& s) { s = full_record(); }},
        // Any of these makes the whole file unreadable, including the keys that were fine.
        {"text for a bool", R"({"theme":"dark","allow_input":"yes"})", {}},
        {"number for a bool", R"({"theme":"dark","allow_input":1})", {}},
        {"key twice", R"({"theme":"dark","theme":"dark"})", {}},
        {"null text", R"({"theme":null})", {}},
        {"null list", R"({"theme":"dark","favorites":null})", {}},
        {"negative ID", R"({"theme":"dark","favorites":[-1]})", {}},
        {"fractional ID", R"({"theme":"dark","recent_ids":[1.5]})", {}},
        {"ID written as a float", R"({"theme":"dark","recent_ids":[1.0]})", {}},
        {"ID beyond 64 bits", R"({"theme":"dark","favorites":[18446744073709551616]})", {}},
        {"ID as text", R"({"theme":"dark","favorites":["12"]})", {}},
        {"negative day", R"({"theme":"dark","last_feedback_day":-1})", {}},
        {"negative zero day", R"({"theme":"dark","last_feedback_day":-0})", {}},
        {"pair of three", R"({"theme":"dark","device_names":[[1,"a","b"]]})", {}},
        {"pair of one", R"({"theme":"dark","device_names":[[1]]})", {}},
        {"pair of two IDs", R"({"theme":"dark","device_names":[[1,2]]})", {}},
        {"pair as an object", R"({"theme":"dark","device_names":[{"1":"a"}]})", {}},
        {"trailing text", R"({"theme":"dark"} x)", {}},
        {"second object", R"({"theme":"dark"}{})", {}},
        {"not an object", R"([{"theme":"dark"}])", {}},
        {"empty file", "", {}},
        {"invalid UTF-8 in a text", "{\"theme\":\"dark\",\"language\":\"\xff\"}", {}},
        {"invalid UTF-8 in an unknown key", "{\"theme\":\"dark\",\"\xc3\x28\":1}", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"dark\"}", {}},
        {"cut off in the middle of a save", full.substr(0, full.size() / 2), {}},
        {"cut off before the last brace", full.substr(0, full.size() - 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(settings_file(), c.file);
        Settings want;
        if (c.expect) c.expect(want);
        EXPECT_EQ(Settings::load(), want);
        EXPECT_EQ(read(settings_file()), c.file) << "loading never rewrites the file";
    }
}

TEST_F(SettingsFile, MissingFileAndNonRegularFilesGiveDefaults) {
    EXPECT_EQ(Settings::load(), Settings{});
    EXPECT_FALSE(fs::exists(settings_file()));

    // A link is not followed, whatever it points at.
    write(root_ / "elsewhere.json", R"({"unattended_access":true})");
    fs::create_symlink(root_ / "elsewhere.json", settings_file());
    EXPECT_EQ(Settings::load(), Settings{});
}

TEST_F(SettingsFile, UnknownKeyIsDroppedAtTheNextSave) {
    write(settings_file(), R"({"theme":"dark","future_key":[1,2,3]})");
    Settings s = Settings::load();
    EXPECT_EQ(s.theme, "dark");
    ASSERT_TRUE(s.save());
    auto text = read(settings_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("future_key"), std::string::npos);
    EXPECT_EQ(Settings::load(), s);
}

TEST_F(SettingsFile, PasswordIsNeverStoredInClear) {
    Settings s;
    s.unattended_password = "s3cret";
    ASSERT_TRUE(s.save());
    auto text = read(settings_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("s3cret"), std::string::npos);
    auto stored = nlohmann::json::parse(*text).at("unattended_password").get<std::string>();
    EXPECT_EQ(stored.size(), 4 * ((24 + 16 + 6 + 2) / 3)) << "base64 of nonce, MAC and six bytes";
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(Settings::load().unattended_password, "s3cret");

    // Each save protects afresh: the same password never gives the same text twice.
    ASSERT_TRUE(s.save());
    auto again = nlohmann::json::parse(*read(settings_file())).at("unattended_password").get<std::string>();
    EXPECT_NE(again, stored);
    EXPECT_EQ(Settings::load().unattended_password, "s3cret");

    // A copy of the file on a PC without this key does not reveal it.
    ::setenv("ProgramData", (root_ / "other-pc").c_str(), 1);
    write(root_ / "other-pc" / "quillmaren" / "settings.json", *read(settings_file()));
    EXPECT_NE(Settings::load().unattended_password, "s3cret");
}

TEST_F(SettingsFile, LegacyPlainPasswordLoadsAndIsProtectedAtTheNextSave) {
    const std::string legacies[] = {"hunter2", "aGVsbG8gd29ybGQ=", "not base64 %%", " spaced "};
    for (const auto& legacy : legacies) {
        SCOPED_TRACE(legacy);
        write(settings_file(), R"({"unattended_password":)" + nlohmann::json(legacy).dump() + "}");
        Settings s = Settings::load();
        EXPECT_EQ(s.unattended_password, legacy);
        ASSERT_TRUE(s.save());
        auto stored =
            nlohmann::json::parse(*read(settings_file())).at("unattended_password").get<std::string>();
        EXPECT_NE(stored, legacy);
        EXPECT_EQ(Settings::load().unattended_password, legacy);
    }
}

TEST_F(SettingsFile, BlankPasswordCountsAsNone) {
    for (const char* pw : {"", "   ", "\t\n", "\u3000"}) {
        SCOPED_TRACE(pw);
        EXPECT_FALSE(settings::password_set(pw));
        Settings s;
        s.unattended_password = pw;
        ASSERT_TRUE(s.save());
        EXPECT_EQ(read(settings_file()), DEFAULT_FILE);
        EXPECT_EQ(Settings::load().unattended_password, "");
        EXPECT_FALSE(fs::exists(key_file()));
    }
    EXPECT_TRUE(settings::password_set(" x "));
}

TEST_F(SettingsFile, DamagedKeyIsReplacedAndNothingIsFollowed) {
    Settings s;
    s.unattended_password = "s3cret";

    write(key_file(), "short");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(Settings::load().unattended_password, "s3cret");

    // A planted link is replaced, never written through or read from.
    const fs::path target = root_ / "target.key";
    write(target, std::string(32, 'k'));
    fs::remove(key_file());
    fs::create_symlink(target, key_file());
    ASSERT_TRUE(s.save());
    EXPECT_FALSE(fs::is_symlink(key_file()));
    EXPECT_EQ(read(target), std::string(32, 'k'));
    EXPECT_EQ(Settings::load().unattended_password, "s3cret");
}

TEST_F(SettingsFile, DeviceNames) {
    Settings s;
    EXPECT_EQ(s.device_name(5), std::nullopt);

    s.set_device_name(5, "  Office PC \n");
    EXPECT_EQ(s.device_name(5), "Office PC");
    EXPECT_EQ(Settings::load().device_names, s.device_names) << "a change is saved";

    // Blank aliases keep the old one and write nothing.
    fs::remove(settings_file());
    for (const char* blank : {"", "   ", "\t\r\n", "\u00a0\u2003"})
        s.set_device_name(5, blank);
    EXPECT_EQ(s.device_name(5), "Office PC");
    EXPECT_FALSE(fs::exists(settings_file()));

    // The same alias (after trimming) writes nothing either.
    s.set_device_name(5, " Office PC ");
    EXPECT_FALSE(fs::exists(settings_file()));

    // A rename keeps the entry's place.
    s.set_device_name(6, "Laptop");
    s.set_device_name(7, "Tablet");
    s.set_device_name(5, "Home PC");
    using Names = decltype(s.device_names);
    EXPECT_EQ(s.device_names, (Names{{5, "Home PC"}, {6, "Laptop"}, {7, "Tablet"}}));
    EXPECT_EQ(Settings::load().device_names, s.device_names);

    // A stored blank alias reads as none; the first entry with the ID is the one that counts.
    s.device_names = {{8, "  "}, {9, "first"}, {9, "second"}};
    EXPECT_EQ(s.device_name(8), std::nullopt);
    EXPECT_EQ(s.device_name(9), "first");
    s.set_device_name(9, "renamed");
    EXPECT_EQ(s.device_names, (Names{{8, "  "}, {9, "renamed"}, {9, "second"}}));

    // The bidirectional marks go with the other bidirectional controls, when stored and when read.
    s.set_device_name(10, "\u200FOffice\u061C PC\u200E");
    EXPECT_EQ(s.device_names.back(), (std::pair<std::uint64_t, std::string>{10, "_Office_ PC_"}));
    s.device_names.back().second = "\u200Fplanted";
    EXPECT_EQ(s.device_name(10), "_planted");
}

TEST_F(SettingsFile, TheOldestAliasMakesRoomAtTwoHundred) {
    Settings s;
    for (std::uint64_t id = 1; id <= 200; ++id)
        s.device_names.emplace_back(id, "pc " + std::to_string(id));
    s.set_device_name(201, "newest");
    ASSERT_EQ(s.device_names.size(), 200u);
    EXPECT_EQ(s.device_names.front().first, 2u);
    EXPECT_EQ(s.device_names.back(), (std::pair<std::uint64_t, std::string>{201, "newest"}));
    EXPECT_EQ(Settings::load().device_names, s.device_names);

    // Renaming inside a full list evicts nothing.
    s.set_device_name(100, "renamed");
    EXPECT_EQ(s.device_names.size(), 200u);
    EXPECT_EQ(s.device_names.front().first, 2u);

    // A longer list read from a file stays at its length.
    for (std::uint64_t id = 1000; id < 1050; ++id)
        s.device_names.emplace_back(id, "x");
    s.set_device_name(5000, "one more");
    EXPECT_EQ(s.device_names.size(), 250u);
    EXPECT_EQ(s.device_names.front().first, 3u);
}

TEST_F(SettingsFile, CutOffSaveLeavesTheOldFileIntact) {
    const Settings old = full_record();
    ASSERT_TRUE(old.save());
    const auto before = read(settings_file());

    // A file-size limit stops the write part-way, as a full disk would. In a child, so the limit and
    // the signal disposition stay there.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            100, 100
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Settings s = old;
        s.screenshot_dir = std::string(4096, 'x');
        _exit(s.save() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-off save reports failure";

    EXPECT_EQ(read(settings_file()), before);
    EXPECT_EQ(Settings::load(), old);
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_TRUE(e.path().filename() == "settings.json") << "left behind: " << e.path();
}

TEST_F(SettingsFile, SaveOverAFolderFailsAndTouchesNothing) {
    fs::create_directories(settings_file() / "inside");
    EXPECT_FALSE(Settings{}.save());
    EXPECT_TRUE(fs::is_directory(settings_file() / "inside"));
    EXPECT_EQ(Settings::load(), Settings{});
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_TRUE(e.path().filename() == "settings.json") << "left behind: " << e.path();
}

} // namespace
