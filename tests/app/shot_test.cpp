// The `shot` self-test: the picture file it writes against the pattern painted on the screen, its
// one output line, and the choice of capture path.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "app/selftest.hpp"
#include "support/x11.hpp"

namespace fs = std::filesystem;

namespace {

class Shot : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-shot-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
        unsetenv("QLM_CAPTURE");
    }

    // Runs shot on a fresh thread (fresh X connection) and returns its result and standard output.
    static std::pair<Result<>, std::string> run(std::optional<std::string> out) {
        Result<> r;
        ::testing::internal::CaptureStdout();
        std::thread([&] { r = selftest::shot(out); }).join();
        return {r, ::testing::internal::GetCapturedStdout()};
    }

    static size_t png_mismatches(const fs::path& p, int w, int h) {
        int fw = 0, fh = 0, n = 0;
        uint8_t* px = stbi_load(p.c_str(), &fw, &fh, &n, 4);
        if (!px) return SIZE_MAX;
        RgbaFrame f{std::vector<uint8_t>(px, px + size_t(fw) * fh * 4), uint32_t(fw), uint32_t(fh)};
        stbi_image_free(px);
        if (fw != w || fh != h) return SIZE_MAX;
        return testx::pattern_mismatches(f, 0, 0);
    }

    fs::path dir_, old_cwd_;
};

TEST_F(Shot, WritesTheSelectedMonitorToTheDefaultOrGivenFile) {
    testx::Xvfb x(1920, 1080);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 1920, 1080);

    auto [r1, out1] = run(std::nullopt);
    ASSERT_TRUE(r1) << r1.error().chain();
    EXPECT_EQ(out1, "captured 1920x1080 -> shot.png\n");
    EXPECT_EQ(png_mismatches(dir_ / "shot.png", 1920, 1080), 0u);

    auto [r2, out2] = run("OUT.png");
    ASSERT_TRUE(r2) << r2.error().chain();
    EXPECT_EQ(out2, "captured 1920x1080 -> OUT.png\n");
    EXPECT_EQ(png_mismatches(dir_ / "OUT.png", 1920, 1080), 0u);
}

TEST_F(Shot, MissingFolderFailsAndPrintsNothing) {
    testx::Xvfb x(640, 480);
    ASSERT_NE(x.client(), nullptr);
    auto [r, out] = run("no/such/dir/out.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists("no/such/dir/out.png"));
}

TEST_F(Shot, OnlyLowerCaseDxgiSelectsTheChangeDrivenPath) {
    testx::Xvfb x(640, 480);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 640, 480);

    // The change-driven path needs a change: on a still screen it times out.
    setenv("QLM_CAPTURE", "dxgi", 1);
    auto [still, still_out] = run("still.png");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "no changed frame captured within timeout");
    EXPECT_EQ(still_out, "");

    // With the pointer moving it delivers the screen.
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            x.warp_pointer(10 + i % 50, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto [moved, moved_out] = run("moved.png");
    stop = true;
    mover.join();
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_EQ(moved_out, "captured 640x480 -> moved.png\n");
    EXPECT_EQ(png_mismatches(dir_ / "moved.png", 640, 480), 0u);

    // Any other spelling is the one-shot path, which needs no change.
    setenv("QLM_CAPTURE", "DXGI", 1);
    auto [upper, upper_out] = run("upper.png");
    ASSERT_TRUE(upper) << upper.error().chain();
    EXPECT_EQ(upper_out, "captured 640x480 -> upper.png\n");
}

// The command as an operator runs it: the application binary, in a folder of its own.
struct AppRun {
    int exit_code;
    std::string out;
};

AppRun run_binary(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && ProgramData='" + dir.string() + "/pd' APPDATA='" +
                      dir.string() + "/ad' HOME='" + dir.string() + "' '" QLM_BINARY_DIR "/quillmaren' " +
                      args + " >stdout.txt 2>stderr.txt";
    int status = std::system(cmd.c_str());
    std::ifstream in(dir / "stdout.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return AppRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
}

TEST_F(Shot, TheApplicationCommandWritesTheFileAndOneLine) {
    testx::Xvfb x(1920, 1080);
    ASSERT_NE(x.client(), nullptr);
    x.paint_pattern(0, 0, 1920, 1080);

    AppRun given = run_binary(dir_, "shot OUT.png");
    EXPECT_EQ(given.exit_code, 0);
    EXPECT_EQ(given.out, "captured 1920x1080 -> OUT.png\n");
    EXPECT_EQ(png_mismatches(dir_ / "OUT.png", 1920, 1080), 0u);

    AppRun plain = run_binary(dir_, "shot");
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, "captured 1920x1080 -> shot.png\n");
    EXPECT_EQ(png_mismatches(dir_ / "shot.png", 1920, 1080), 0u);

    AppRun missing = run_binary(dir_, "shot no/such/dir/x.png");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
}

} // namespace
