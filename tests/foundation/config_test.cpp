#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/config.hpp"
#include "foundation/crypto.hpp"
#include "support/scratch.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
using qlm_test::EnvGuard;
using qlm_test::read_text;
using qlm_test::ScratchDir;
using qlm_test::write_text;

namespace {

// Two simulated PCs must never see each other's files: every folder the code may pick lies in scratch.
class DataDirs : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("ProgramData", (dir / "pd").string());
        env.set("APPDATA", (dir / "ad").string());
        env.set("TMPDIR", (dir / "tmp").string());
        env.set("HOME", (dir / "home").string());
        for (const char* v : {"XDG_DATA_HOME", "QLM_DEVICE_UUID", "QLM_API_BASE", "QLM_WS_URL"})
            env.unset(v);
        fs::create_directory(dir / "tmp");
    }
    fs::path pd() const { return dir / "pd" / "quillmaren"; }
    fs::path ad() const { return dir / "ad" / "quillmaren"; }
    fs::path tmp() const { return dir / "tmp" / ("quillmaren-" + std::to_string(::geteuid())); }
    void put(const fs::path& folder, const std::string& name, const std::string& text) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        write_text(folder / name, text);
    }
    // A regular file where the folder should be: nothing can be created there, even by root.
    void block(const fs::path& folder) {
        fs::create_directories(folder.parent_path());
        write_text(folder, "not a folder");
    }

    ScratchDir dir;
    EnvGuard env;
};

bool is_root() {
    return ::geteuid() == 0;
}

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

} // namespace

TEST_F(DataDirs, CandidatesFollowTheEnvironment) {
    EXPECT_EQ(config::candidate_dirs(), (std::vector<fs::path>{pd(), ad(), tmp()}));

    env.unset("ProgramData");
    env.unset("APPDATA");
    EXPECT_EQ(config::candidate_dirs(),
              (std::vector<fs::path>{"/var/lib/quillmaren", dir / "home/.local/share/quillmaren", tmp()}));

    env.set("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(config::candidate_dirs()[1], dir / "xdg/quillmaren");
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(config::candidate_dirs()[1], dir / "home/.local/share/quillmaren");

    env.set("ProgramData", "");
    EXPECT_EQ(config::candidate_dirs()[0], fs::path("quillmaren"));
    env.set("ProgramData", "\xff\xfe"); // not valid text: as if unset
    EXPECT_EQ(config::candidate_dirs()[0], fs::path("/var/lib/quillmaren"));

    env.unset("TMPDIR");
    EXPECT_EQ(config::candidate_dirs()[2], fs::path("/tmp") / ("quillmaren-" + std::to_string(::geteuid())));
}

TEST_F(DataDirs, DataDirIsTheFirstSafeCandidateCreatedPrivate) {
    EXPECT_EQ(config::data_dir(), pd());
    struct stat st {};
    ASSERT_EQ(::lstat(pd().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(pd().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataDirs, UnsafeCandidatesAreSkipped) {
    // A symlink planted where the machine-wide folder should be.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "pd");
    fs::create_directory_symlink(dir / "elsewhere", pd());
    EXPECT_FALSE(config::usable_dir(pd(), true));
    EXPECT_EQ(config::data_dir(), ad());

    // A folder writable by others.
    fs::permissions(ad(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    EXPECT_EQ(config::data_dir(), tmp());

    if (is_root()) {
        // Owned by somebody else (only root can hand a folder over).
        ASSERT_EQ(::chown(tmp().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(config::usable_dir(tmp(), true));
        EXPECT_EQ(config::data_dir(), dir / "tmp"); // nothing left: the bare temporary directory
    }
}

TEST_F(DataDirs, NothingUsableGivesTheBareTempDirAndTheBootstrapFails) {
    block(pd());
    block(ad());
    block(tmp());
    EXPECT_EQ(config::data_dir(), dir / "tmp");
    auto cfg = config::bootstrap();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "could not persist device id in any data directory");
    EXPECT_TRUE(cfg.error().causes().empty());
}

TEST_F(DataDirs, DeviceUuidSources) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string want;    // empty: a new UUID
        fs::path written_to; // empty: no new device.id anywhere
    };
    const std::vector<Case> cases = {
        {"blank variable is ignored", [&] { env.set("QLM_DEVICE_UUID", " \t "); }, "", pd()},
        {"variable is trimmed and nothing is stored",
         [&] { env.set("QLM_DEVICE_UUID", "  from-env \n"); },
         "from-env",
         {}},
        {"file with a line end", [&] { put(ad(), "device.id", "file-uuid\r\n"); }, "file-uuid", {}},
        {"empty first file, valid second",
         [&] {
             put(pd(), "device.id", "  \n");
             put(ad(), "device.id", "second");
         },
         "second",
         {}},
        {"invalid UTF-8 is skipped",
         [&] {
             put(pd(), "device.id", "\xff\xfe");
             put(ad(), "device.id", "second");
         },
         "second",
         {}},
        {"unusable first candidate: stored in the second", [&] { block(pd()); }, "", ad()},
        {"symlinked device.id is not followed",
         [&] {
             put(dir / "other", "id", "planted");
             put(pd(), "unrelated", "");
             fs::create_symlink(dir / "other/id", pd() / "device.id");
         },
         "", pd()},
        {"nothing anywhere: new UUID in the first candidate", [] {}, "", pd()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : {dir / "pd", dir / "ad", dir / "other", tmp()})
            fs::remove_all(p);
        env.unset("QLM_DEVICE_UUID");
        c.arrange();
        const bool had_ad_file = fs::exists(ad() / "device.id");
        auto cfg = config::bootstrap();
        ASSERT_TRUE(cfg) << cfg.error().message();
        if (c.want.empty()) {
            EXPECT_TRUE(is_uuid_v4(cfg->device_uuid)) << cfg->device_uuid;
        } else {
            EXPECT_EQ(cfg->device_uuid, c.want);
        }
        if (!c.written_to.empty()) {
            EXPECT_EQ(read_text(c.written_to / "device.id"), cfg->device_uuid);
        } else {
            EXPECT_EQ(fs::exists(ad() / "device.id"), had_ad_file);
            EXPECT_FALSE(fs::exists(tmp() / "device.id"));
            if (c.want == "from-env") {
                EXPECT_FALSE(fs::exists(pd() / "device.id"));
            }
        }
    }
}

TEST_F(DataDirs, AForeignFolderCannotPlantAnIdentity) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand a folder to another user";
    put(pd(), "device.id", "planted-id");
    write_text(pd() / "device.key", std::string(32, '\x11'));
    ASSERT_EQ(::chown(pd().c_str(), 65534, 65534), 0);
    auto cfg = config::bootstrap();
    ASSERT_TRUE(cfg);
    EXPECT_NE(cfg->device_uuid, "planted-id");
    EXPECT_EQ(read_text(ad() / "device.id"), cfg->device_uuid);
    std::array<unsigned char, 32> planted{};
    planted.fill(0x11);
    EXPECT_NE(cfg->pubkey, crypto::DeviceKey::from_seed(planted).pubkey_b64());
}

TEST_F(DataDirs, NewUuidFileIsExactly36Bytes) {
    auto cfg = config::bootstrap();
    ASSERT_TRUE(cfg);
    const std::string stored = read_text(pd() / "device.id");
    EXPECT_EQ(stored.size(), 36u);
    EXPECT_EQ(stored, cfg->device_uuid);
    // A second start reads it back instead of minting another.
    EXPECT_EQ(config::bootstrap()->device_uuid, stored);
}

TEST_F(DataDirs, EndpointsAndPublicKey) {
    auto cfg = config::bootstrap();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->api_base, config::builtin_api_base());
    EXPECT_EQ(cfg->ws_url, config::builtin_ws_url());
    EXPECT_TRUE(cfg->api_base.starts_with("https://"));
    EXPECT_EQ(cfg->ws_url, "wss://" + cfg->api_base.substr(8) + "/ws");
    EXPECT_EQ(cfg->pubkey.size(), 44u);
    EXPECT_EQ(cfg->pubkey, crypto::DeviceKey::load_or_create_in(pd())->pubkey_b64());

    env.set("QLM_API_BASE", "");
    env.set("QLM_WS_URL", " ws://127.0.0.1:9/ws ");
    cfg = config::bootstrap();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->api_base, "");
    EXPECT_EQ(cfg->ws_url, " ws://127.0.0.1:9/ws ");
}
