// One whole session as a user runs it: our rendezvous server, `quillmaren host` on an X screen of its
// own showing four big coloured blocks, `quillmaren connect` on another screen. The controller's first
// picture must show the host's blocks, and its synthetic pointer move must reach the host's screen.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <X11/Xlib.h>

#include "support/rendezvous.hpp"
#include "support/x11.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int W = 640;
constexpr int H = 480;

// Ends with SIGTERM, then SIGKILL after a bounded wait, so no child outlives the test.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env)
            merged[k] = v;
        std::vector<std::string> envs;
        for (const auto& [k, v] : merged)
            envs.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envs)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy)
            args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (auto end = Clock::now() + 10s; Clock::now() < end;) {
            if (!running()) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A simulated PC: its own data, settings, home and temporary folders.
std::map<std::string, std::string> pc_env(const fs::path& root, const testsupport::Rendezvous& server,
                                          const std::string& display) {
    std::map<std::string, std::string> env;
    for (const char* dir : {"ProgramData", "APPDATA", "HOME", "TMPDIR"}) {
        fs::create_directories(root / dir);
        env[dir] = (root / dir).string();
    }
    env["QLM_API_BASE"] = server.api_base();
    env["QLM_WS_URL"] = server.ws_url();
    env["QLM_ICE_ADDRESSES"] = "127.0.0.1";
    env["DISPLAY"] = display;
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
}

struct Block {
    int x, y, w, h;
    testx::Rgb colour;
};

// Four quadrants in colours far apart, so lossy coding cannot blur one into another.
const std::vector<Block> BLOCKS = {
    {0, 0, W / 2, H / 2, {230, 30, 30}},
    {W / 2, 0, W / 2, H / 2, {30, 200, 40}},
    {0, H / 2, W / 2, H / 2, {30, 40, 220}},
    {W / 2, H / 2, W / 2, H / 2, {240, 240, 240}},
};

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
};

std::optional<Picture> load_png(const fs::path& p) {
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(p.c_str(), &w, &h, &n, 4);
    if (!data) return std::nullopt;
    Picture pic{w, h, std::vector<unsigned char>(data, data + static_cast<size_t>(w) * h * 4)};
    stbi_image_free(data);
    return pic;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qlm-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(root_, ec);
        else std::cerr << "e2e scratch kept at " << root_ << "\n";
    }
    fs::path root_;
};

TEST_F(EndToEnd, ControllerSeesTheHostScreenAndMovesItsPointer) {
    testsupport::Rendezvous server;

    testx::Xvfb host_screen(W, H);
    ASSERT_NE(host_screen.client(), nullptr);
    for (const auto& b : BLOCKS)
        host_screen.fill_window(b.x, b.y, b.w, b.h, b.colour);
    // Away from the centre, where the synthetic move must put it.
    host_screen.warp_pointer(20, 20);
    const std::string host_display = host_screen.display_name();
    testx::Xvfb viewer_screen(800, 600);
    ASSERT_NE(viewer_screen.client(), nullptr);
    const std::string viewer_display = viewer_screen.display_name();

    const std::string bin = std::string(QLM_BINARY_DIR) + "/quillmaren";
    auto host_env = pc_env(root_ / "host-pc", server, host_display);
    host_env["QLM_AUTO_ACCEPT"] = "1";
    const fs::path host_log = root_ / "host.log";
    Child host({bin, "host"}, host_env, host_log);

    std::string id;
    for (auto end = Clock::now() + 60s; id.empty() && Clock::now() < end && host.running();) {
        std::string out = read_all(host_log);
        auto at = out.find("your ID: ");
        if (at != std::string::npos) {
            auto digits = out.substr(at + 9);
            auto len = digits.find_first_not_of("0123456789");
            // Only a whole line: the number may still be on its way.
            if (len != std::string::npos && len > 0) id = digits.substr(0, len);
        }
        if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(id.empty()) << "host printed no ID:\n" << read_all(host_log);

    auto ctl_env = pc_env(root_ / "controller-pc", server, viewer_display);
    const fs::path frame = root_ / "frame.png";
    ctl_env["QLM_FRAME_OUT"] = frame.string();
    ctl_env["QLM_AUTOINPUT"] = "1";
    const fs::path ctl_log = root_ / "controller.log";
    Child controller({bin, "connect", id}, ctl_env, ctl_log);

    // The file may be seen while it is still being written: wait until it decodes whole.
    std::optional<Picture> pic;
    for (auto end = Clock::now() + 60s; !pic && Clock::now() < end && controller.running();) {
        std::this_thread::sleep_for(200ms);
        if (fs::exists(frame)) pic = load_png(frame);
    }
    ASSERT_TRUE(pic) << "controller wrote no picture\n--- controller:\n"
                     << read_all(ctl_log) << "\n--- host:\n"
                     << read_all(host_log);
    ASSERT_EQ(pic->w, W);
    ASSERT_EQ(pic->h, H);
    for (const auto& b : BLOCKS) {
        // The middle half of each block: its edges may bleed under lossy coding.
        long sum[3] = {0, 0, 0};
        long n = 0;
        for (int y = b.y + b.h / 4; y < b.y + 3 * b.h / 4; ++y)
            for (int x = b.x + b.w / 4; x < b.x + 3 * b.w / 4; ++x) {
                const unsigned char* p = &pic->rgba[(static_cast<size_t>(y) * W + x) * 4];
                for (int c = 0; c < 3; ++c)
                    sum[c] += p[c];
                ++n;
            }
        const int want[3] = {b.colour.r, b.colour.g, b.colour.b};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sum[c] / n, want[c], 24) << "block at " << b.x << "," << b.y << " channel " << c;
    }

    // The synthetic move names the middle of the screen.
    bool centred = false;
    int px = -1, py = -1;
    for (auto end = Clock::now() + 30s; !centred && Clock::now() < end;) {
        Window r, ch;
        int wx, wy;
        unsigned mask;
        XQueryPointer(host_screen.client(), DefaultRootWindow(host_screen.client()), &r, &ch, &px, &py, &wx, &wy,
                      &mask);
        centred = std::abs(px - W / 2) <= 2 && std::abs(py - H / 2) <= 2;
        if (!centred) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(centred) << "host pointer at " << px << "," << py << "\n--- controller:\n"
                         << read_all(ctl_log) << "\n--- host:\n"
                         << read_all(host_log);
    EXPECT_TRUE(host.running()) << read_all(host_log);

    controller.stop();
    host.stop();
    server.stop();
}

} // namespace
