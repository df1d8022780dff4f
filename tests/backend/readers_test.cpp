// What the backend reads from the settings when a request, a host session or a call needs it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "backend/readers.hpp"
#include "backend/recording_session.hpp"
#include "support/scratch.hpp"

namespace {

backend::SharedSettings shared(settings::Settings s) {
    auto p = std::make_shared<backend::Guarded<settings::Settings>>();
    p->value = std::move(s);
    return p;
}

struct Row {
    std::uint64_t frame_interval_ms;
    std::uint32_t bitrate;
    float fps;
    std::uint32_t max_width;
    std::uint8_t jpeg_quality;
    bool hardware_accel;
    bool operator==(const Row&) const = default;
};

Row row_of(const QualityProfile& p) {
    return {p.frame_interval_ms, p.bitrate, p.fps, p.max_width, p.jpeg_quality, p.hardware_accel};
}

TEST(QualityProfile, FollowsTheSettingByteForByte) {
    const Row QUALITY{50, 12'000'000, 20.0f, 0, 82, true};
    const Row SPEED{28, 3'000'000, 30.0f, 1366, 45, true};
    const Row AUTO{40, 6'000'000, 25.0f, 1920, 60, true};
    struct Case {
        std::string display_quality;
        bool hardware_accel;
        Row want;
    };
    auto without_accel = [](Row r) {
        r.hardware_accel = false;
        return r;
    };
    const Case cases[] = {
        {"quality", true, QUALITY},
        {"speed", true, SPEED},
        {"auto", true, AUTO},
        {"Quality", true, AUTO},
        {" speed", true, AUTO},
        {"speed ", true, AUTO},
        {"", true, AUTO},
        {"speed", false, without_accel(SPEED)},
        {"auto", false, without_accel(AUTO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.display_quality + "\" accel " + std::to_string(c.hardware_accel));
        settings::Settings s;
        s.display_quality = c.display_quality;
        s.hardware_accel = c.hardware_accel;
        EXPECT_EQ(row_of(backend::quality_profile(shared(s))), c.want);
    }
}

TEST(AcceptPolicy, AsksUnlessAPasswordAllowsUnattendedAcceptance) {
    struct Case {
        const char* name;
        bool require_approval, unattended_access;
        std::string password;
        bool auto_accept;
        bool ask;
    };
    const Case cases[] = {
        {"defaults", true, false, "", false, true},
        {"no approval, no password", false, false, "", false, true},
        {"no approval, password of blanks", false, false, " \t ", false, true},
        {"no approval, password", false, false, "pw", false, false},
        {"approval, password, attended", true, false, "pw", false, true},
        {"approval, password, unattended", true, true, "pw", false, false},
        {"unattended without a password", true, true, "", false, true},
        {"unattended with blanks", true, true, "   ", false, true},
        {"test hook over the defaults", true, false, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings::Settings s;
        s.require_approval = c.require_approval;
        s.unattended_access = c.unattended_access;
        s.unattended_password = c.password;
        const auto p = backend::AcceptPolicy::read(shared(s));
        EXPECT_EQ(backend::must_ask(p, c.auto_accept), c.ask);
    }
}

TEST(AcceptPolicy, InputSettingGovernsPointerAndKeyboard) {
    struct Case {
        bool input, clipboard, files;
    };
    for (const auto& c : {Case{false, true, false}, Case{true, false, true}, Case{false, false, false}}) {
        SCOPED_TRACE(std::to_string(c.input) + std::to_string(c.clipboard) + std::to_string(c.files));
        settings::Settings s;
        s.allow_input = c.input;
        s.allow_clipboard = c.clipboard;
        s.allow_file_transfer = c.files;
        const auto perms = backend::AcceptPolicy::read(shared(s)).perms;
        EXPECT_EQ(perms.pointer, c.input);
        EXPECT_EQ(perms.keyboard, c.input);
        EXPECT_EQ(perms.clipboard, c.clipboard);
        EXPECT_EQ(perms.files, c.files);
    }
}

TEST(HostPassword, StoredTextFirstThenTheEnvironment) {
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> env;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"stored wins", "x", "from-env", "x"},
        {"empty falls back", "", "from-env", "from-env"},
        {"empty, nothing set", "", std::nullopt, std::nullopt},
        {"blanks are a password as stored", "  ", "from-env", "  "},
        {"set but empty", "", "", ""},
        {"invalid UTF-8 counts as unset", "", "\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlm_test::EnvGuard env;
        if (c.env)
            env.set("QLM_PASSWORD", *c.env);
        else
            env.unset("QLM_PASSWORD");
        settings::Settings s;
        s.unattended_password = c.stored;
        EXPECT_EQ(backend::host_password(shared(s)), c.want);
    }
}

TEST(AudioDevices, NamesAreCopiedAsStored) {
    settings::Settings s;
    s.audio_input_device = "mic.monitor";
    s.audio_output_device = "speakers";
    const auto settings = shared(s);
    EXPECT_EQ(backend::audio_device_names(settings),
              (std::pair<std::string, std::string>("mic.monitor", "speakers")));
    EXPECT_EQ(backend::playback_device_name(settings), "speakers");
}

TEST(ChatToSession, ReportsWhatTheSessionTook) {
    EXPECT_FALSE(backend::chat_to_session(nullptr, "hello"));
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes);
        auto s = std::make_shared<qlm_test::RecordingSession>(takes);
        EXPECT_EQ(backend::chat_to_session(s, "hello"), takes);
        EXPECT_EQ(s->chats, std::vector<std::string>{"hello"});
    }
}

} // namespace
