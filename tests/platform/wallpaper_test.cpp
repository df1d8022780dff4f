// Wallpaper blanking: the blank bitmap, the profile's `reg` listing, the blank-and-restore state machine
// against a recording desktop, and the root window of a private Xvfb (pictures, properties, the
// self-test command and the start-up repair of the real program).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "platform/wallpaper.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/image.hpp"
#include "support/scratch.hpp"
#include "support/x11.hpp"

namespace fs = std::filesystem;
using qlm_test::EnvGuard;
using qlm_test::ScratchDir;

namespace {

TEST(BlankBitmap, IsTheFixed246ByteBlackPicture) {
    // Header: "BM", size 246, reserved 0, pixels at 54; info header 40, 8 x 8, 1 plane, 24 bits,
    // no compression, 192 bytes of pixels, 2835 pixels per metre both ways, no palette.
    const unsigned char header[54] = {
        0x42, 0x4D, 0xF6, 0, 0,    0,    0, 0, 0,    0,    0x36, 0, 0, 0, // file header
        0x28, 0,    0,    0, 8,    0,    0, 0, 8,    0,    0,    0, 1, 0,
        24,   0,    0,    0, 0,    0,                               // size, 8 x 8, planes, bits
        0xC0, 0,    0,    0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0,    0, // pixel bytes, resolution
        0,    0,    0,    0, 0,    0,    0, 0,                      // colours
    };
    std::string expected(reinterpret_cast<const char*>(header), sizeof header);
    expected.append(192, '\0');
    EXPECT_EQ(wallpaper::blank_bitmap(), expected);

    auto pic = wallpaper::decode_picture(wallpaper::blank_bitmap());
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 8u);
    EXPECT_EQ(pic->height, 8u);
    for (std::size_t i = 0; i < pic->rgba.size(); ++i)
        EXPECT_EQ(pic->rgba[i], i % 4 == 3 ? 255 : 0) << i;
}

TEST(BmpReader, ReadsRowsInEitherOrderAndRefusesWhatItCannotRead) {
    // 2 x 2, 24 bits: rows padded to 8 bytes. Bottom-up: the first stored row is the lower one.
    auto bmp = [](std::int32_t height, std::uint16_t bpp, std::size_t cut) {
        std::string b(wallpaper::blank_bitmap().substr(0, 54));
        auto put = [&b](std::size_t at, std::uint32_t v, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i)
                b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        put(18, 2, 4);
        put(22, static_cast<std::uint32_t>(height), 4);
        put(28, bpp, 2);
        const char rows[] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}; // B,G,R per pixel
        b.append(rows, sizeof rows - cut);
        return b;
    };
    auto up = wallpaper::decode_picture(bmp(2, 24, 0));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->rgba,
              (std::vector<std::uint8_t>{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
    auto down = wallpaper::decode_picture(bmp(-2, 24, 0));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->rgba,
              (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

    EXPECT_FALSE(wallpaper::decode_picture(bmp(2, 24, 1))); // pixel data cut short
    EXPECT_FALSE(wallpaper::decode_picture(bmp(2, 8, 0)));  // palette pictures are not read
    EXPECT_FALSE(wallpaper::decode_picture(bmp(0, 24, 0))); // no rows
    EXPECT_FALSE(wallpaper::decode_picture(bmp(100000, 24, 0)));
    EXPECT_FALSE(wallpaper::decode_picture("GIF89a"));
    EXPECT_FALSE(wallpaper::decode_picture(""));
}

TEST(RegListing, NamesTheFirstWallPaperLineOnlyWhenItIsAPlainText) {
    struct Case {
        const char* what;
        std::string output;
        std::optional<std::string> value;
    };
    const std::string head = "\r\nHKEY_CURRENT_USER\\Control Panel\\Desktop\r\n";
    const Case cases[] = {
        {"plain", head + "    WallPaper    REG_SZ    C:\\Users\\u\\sea.jpg\r\n\r\n", "C:\\Users\\u\\sea.jpg"},
        {"line feeds only", "\nx\n    WallPaper    REG_SZ    /home/u/a b.png\n", "/home/u/a b.png"},
        {"blanks around", "WallPaper REG_SZ \t /w.png \u3000\r\n", "/w.png"},
        {"first line lacks REG_SZ, a later one has it",
         "WallPaper    REG_DWORD    0x1\r\nWallPaper    REG_SZ    /w.png\r\n", std::nullopt},
        {"expandable", head + "    WallPaper    REG_EXPAND_SZ    %USERPROFILE%\\w.png\r\n", std::nullopt},
        {"blank value", head + "    WallPaper    REG_SZ    \r\n", std::nullopt},
        {"the blank image, upper case", "WallPaper REG_SZ C:\\TEMP\\QUILLMAREN_BLANK.BMP\r\n", std::nullopt},
        {"other case of the name", "wallpaper REG_SZ /w.png\r\n", std::nullopt},
        {"nothing", "", std::nullopt},
        {"invalid UTF-8 kept readable", "WallPaper REG_SZ /w\xFF.png\n", "/w\uFFFD.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wallpaper::parse_reg_query(c.output), c.value) << c.what;
}

TEST(ProfileStore, AnswersLikeRegAndFeedsTheProfileValue) {
    ScratchDir dir;
    const std::string key = "HKCU\\Control Panel\\Desktop";
    EXPECT_EQ(wallpaper::reg_query(dir.path(), key, "WallPaper"), ""); // no store yet

    qlm_test::write_text(dir / "registry.json",
                         R"({"HKCU\\Control Panel\\Desktop": {"WallPaper": "/home/u/sea.jpg",
                             "Other": {"type": "REG_EXPAND_SZ", "data": "%X%"}}})");
    EXPECT_EQ(wallpaper::reg_query(dir.path(), key, "WallPaper"),
              "\r\nHKEY_CURRENT_USER\\Control Panel\\Desktop\r\n    WallPaper    REG_SZ    "
              "/home/u/sea.jpg\r\n\r\n");
    EXPECT_EQ(wallpaper::reg_query(dir.path(), key, "Other"),
              "\r\nHKEY_CURRENT_USER\\Control Panel\\Desktop\r\n    Other    REG_EXPAND_SZ    %X%\r\n\r\n");
    EXPECT_EQ(wallpaper::reg_query(dir.path(), key, "Missing"), "");
    EXPECT_EQ(wallpaper::reg_query(dir.path(), "HKCU\\Other", "WallPaper"), "");

    EXPECT_EQ(wallpaper::registry_wallpaper(), std::nullopt); // no profile folder set yet
    wallpaper::set_profile_dir(dir.path());
    EXPECT_EQ(wallpaper::registry_wallpaper(), "/home/u/sea.jpg");
    qlm_test::write_text(dir / "registry.json", "{not json");
    EXPECT_EQ(wallpaper::registry_wallpaper(), std::nullopt);
    wallpaper::set_profile_dir(dir / "none");
}

// A desktop that records what is applied; the blank image goes into a scratch folder.
class Blanking : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        wallpaper::ENABLED = true;
        std::lock_guard lk(wallpaper::SAVED.mu);
        wallpaper::SAVED.value.reset();
    }
    static std::optional<std::string> saved() {
        std::lock_guard lk(wallpaper::SAVED.mu);
        return wallpaper::SAVED.value;
    }

    wallpaper::Desktop desktop() {
        wallpaper::Desktop d;
        d.current = [this] { return current; };
        d.stored = [this] { return stored; };
        d.set = [this](const std::string& p) {
            applied.push_back(p);
            current = p;
        };
        d.folder = [this]() -> std::optional<fs::path> { return dir.path(); };
        return d;
    }
    std::string blank() const { return (dir / "quillmaren_blank.bmp").string(); }

    ScratchDir dir;
    std::string current = "/home/u/sea.jpg";
    std::optional<std::string> stored = "/home/u/profile.png";
    std::vector<std::string> applied;
};

TEST_F(Blanking, BlanksOnceAndRestoresWhatWasShown) {
    const auto d = desktop();
    wallpaper::session_changed_on(d, true);
    wallpaper::session_changed_on(d, true);
    EXPECT_EQ(applied, std::vector<std::string>{blank()});
    EXPECT_EQ(saved(), "/home/u/sea.jpg");
    EXPECT_EQ(qlm_test::read_text(blank()), wallpaper::blank_bitmap());
    struct stat st {};
    ASSERT_EQ(::stat(blank().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    wallpaper::session_changed_on(d, false);
    wallpaper::session_changed_on(d, false);
    EXPECT_EQ(applied, (std::vector<std::string>{blank(), "/home/u/sea.jpg"}));
    EXPECT_EQ(saved(), std::nullopt);
}

TEST_F(Blanking, TheSettingStopsBlankingButNeverARestore) {
    const auto d = desktop();
    wallpaper::session_changed_on(d, false); // nothing saved: nothing happens
    wallpaper::ENABLED = false;
    wallpaper::session_changed_on(d, false);
    wallpaper::session_changed_on(d, true);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_FALSE(fs::exists(blank()));

    wallpaper::ENABLED = true;
    wallpaper::session_changed_on(d, true);
    wallpaper::ENABLED = false;
    wallpaper::session_changed_on(d, false);
    EXPECT_EQ(applied, (std::vector<std::string>{blank(), "/home/u/sea.jpg"}));
}

TEST_F(Blanking, WhatToPutBackWhenTheDesktopHasNoPictureOfItsOwn) {
    struct Case {
        const char* what;
        std::string current;
        std::optional<std::string> stored;
        std::string saved, restored;
    };
    const Case cases[] = {
        {"a blank left over: the profile's value", "/var/tmp/QUILLMAREN_Blank.BMP", "/home/u/profile.png",
         "/home/u/profile.png", "/home/u/profile.png"},
        {"a blank left over, no profile value", "C:\\Temp\\quillmaren_blank.bmp", std::nullopt, "", ""},
        {"no wallpaper: the profile's value on restore", "", "/home/u/profile.png", "",
         "/home/u/profile.png"},
        // No picture known at all: the desktop gets no wallpaper rather than staying black.
        {"no wallpaper and no profile value", "", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        reset();
        applied.clear();
        current = c.current;
        stored = c.stored;
        const auto d = desktop();
        wallpaper::session_changed_on(d, true);
        EXPECT_EQ(saved(), c.saved) << c.what;
        wallpaper::session_changed_on(d, false);
        EXPECT_EQ(applied, (std::vector<std::string>{blank(), c.restored})) << c.what;
    }
}

// Something else replaced the blank during the session and nothing is known to put back: that
// background stays, rather than giving way to none.
TEST_F(Blanking, ARestoreWithNothingToPutBackLeavesABackgroundThatReplacedTheBlank) {
    current = "";
    stored = std::nullopt;
    const auto d = desktop();
    wallpaper::session_changed_on(d, true);
    current = "";
    wallpaper::session_changed_on(d, false);
    EXPECT_EQ(applied, std::vector<std::string>{blank()});
    EXPECT_EQ(saved(), std::nullopt);
}

TEST(BlankOwner, NamesThisProcessAndOnlyARunningProcessPassesForLive) {
    const std::string self = wallpaper::this_process();
    EXPECT_TRUE(self.starts_with(std::to_string(::getpid()) + " ")) << self;
    EXPECT_TRUE(wallpaper::process_runs(self));

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string pid = std::to_string(::getpid());
    const std::string start = self.substr(self.find(' ') + 1);
    const std::string not_live[] = {
        std::to_string(child) + " " + start, // a process that has ended
        pid + " 1",                          // this pid, but a process started at another time
        pid,
        pid + " ",
        " " + start,
        "x" + pid + " " + start,
        "",
    };
    for (const auto& who : not_live)
        EXPECT_FALSE(wallpaper::process_runs(who)) << '"' << who << '"';
}

TEST_F(Blanking, AnImageThatCannotBeWrittenChangesNothingAndIsTriedAgain) {
    EnvGuard env;
    auto d = desktop();
    d.folder = wallpaper::Desktop{}.folder; // the real private folder, made impossible
    qlm_test::write_text(dir / "file", "x");
    env.set("XDG_RUNTIME_DIR", (dir / "file").string());
    wallpaper::session_changed_on(d, true);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(saved(), std::nullopt);

    env.set("XDG_RUNTIME_DIR", dir.path().string());
    wallpaper::session_changed_on(d, true);
    const std::string image = (dir / "quillmaren" / "quillmaren_blank.bmp").string();
    EXPECT_EQ(applied, std::vector<std::string>{image});
    EXPECT_EQ(qlm_test::read_text(image), wallpaper::blank_bitmap());
}

TEST_F(Blanking, APlantedLinkIsReplacedNotWrittenThrough) {
    qlm_test::write_text(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", blank());
    wallpaper::session_changed_on(desktop(), true);
    EXPECT_EQ(qlm_test::read_text(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(blank()));
    EXPECT_EQ(qlm_test::read_text(blank()), wallpaper::blank_bitmap());
}

// A restore from another thread while the blank is being applied waits for it, so the user's picture
// is the last one applied.
TEST_F(Blanking, ARestoreNeverOvertakesTheBlankItUndoes) {
    std::atomic<bool> release{false}, in_blank{false}, restore_done{false};
    std::mutex mu;
    std::vector<std::string> order;
    auto d = desktop();
    d.set = [&](const std::string& p) {
        if (p == blank()) {
            in_blank = true;
            for (int i = 0; i < 1000 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lk(mu);
        order.push_back(p);
    };
    std::thread blanker([&] { wallpaper::session_changed_on(d, true); });
    for (int i = 0; i < 1000 && !in_blank; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread restorer([&] {
        wallpaper::session_changed_on(d, false);
        restore_done = true;
    });
    // Give a restore that does not wait the chance to finish first.
    for (int i = 0; i < 40 && !restore_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
    blanker.join();
    restorer.join();
    EXPECT_EQ(order, (std::vector<std::string>{blank(), "/home/u/sea.jpg"}));
    EXPECT_EQ(saved(), std::nullopt);
}

// --- the root window of a private X server ---------------------------------------------------------

constexpr int W = 160, H = 120;

// How other programs leave their background on the root.
enum class Setter { Retained, Running, Solid, SolidOverRetained };
struct Foreign {
    const char* what;
    Setter setter;
};
const Foreign FOREIGN[] = {
    {"a pixmap in both properties, kept after its setter closed", Setter::Retained},
    {"a pixmap in _XROOTPMAP_ID of a setter still running", Setter::Running},
    {"xsetroot -solid", Setter::Solid},
    // xsetroot leaves the earlier setter's properties naming a pixmap that no longer shows.
    {"xsetroot -solid over a kept pixmap", Setter::SolidOverRetained},
};

class RootWallpaper : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", dir.path().string());
        {
            std::lock_guard lk(wallpaper::SAVED.mu);
            wallpaper::SAVED.value.reset();
        }
        wallpaper::ENABLED = true;
    }

    RgbaFrame grab() {
        XSync(x.client(), False);
        auto f = platform::x11::get_root_image(x.client(), {0, 0, W, H});
        EXPECT_TRUE(f) << (f ? "" : f.error().chain());
        return f ? *f : RgbaFrame{};
    }
    static bool all(const RgbaFrame& f, std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance = 0) {
        if (f.rgba.empty()) return false;
        for (std::size_t i = 0; i < f.rgba.size(); i += 4)
            if (std::abs(f.rgba[i] - r) > tolerance || std::abs(f.rgba[i + 1] - g) > tolerance ||
                std::abs(f.rgba[i + 2] - b) > tolerance)
                return false;
        return true;
    }
    std::optional<unsigned long> pixmap_prop(const char* name) {
        Atom a = XInternAtom(x.client(), name, False), type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        if (XGetWindowProperty(x.client(), DefaultRootWindow(x.client()), a, 0, 1, False, XA_PIXMAP, &type,
                               &format, &n, &after, &data) == Success &&
            n == 1)
            out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return out;
    }
    bool pixmap_alive(unsigned long id) {
        auto trap = platform::x11::ErrorTrap(x.client());
        Window root;
        int px, py;
        unsigned w, h, bw, depth;
        XGetGeometry(x.client(), id, &root, &px, &py, &w, &h, &bw, &depth);
        return !trap.check();
    }
    // A picture of four coloured quadrants as PNG; the screen's size, so nothing tiles.
    fs::path write_png(const std::string& name) {
        std::vector<std::uint8_t> px(4u * W * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                auto* p = &px[4u * (y * W + x)];
                p[0] = x < W / 2 ? 200 : 20;
                p[1] = y < H / 2 ? 180 : 40;
                p[2] = 90;
                p[3] = 255;
            }
        const fs::path p = dir / name;
        EXPECT_TRUE(stbi_write_png(p.c_str(), W, H, 4, px.data(), W * 4));
        return p;
    }
    static bool quadrants(const RgbaFrame& f) {
        if (f.width != W || f.height != H) return false;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto* p = &f.rgba[4u * (y * W + x)];
                if (p[0] != (x < W / 2 ? 200 : 20) || p[1] != (y < H / 2 ? 180 : 40) || p[2] != 90)
                    return false;
            }
        return true;
    }

    // Puts up a background as such a setter does: the pixmap it shows, if any.
    std::optional<unsigned long> put_foreign(Setter s) {
        if (s == Setter::Solid || s == Setter::SolidOverRetained) {
            if (s == Setter::SolidOverRetained) put_foreign(Setter::Retained);
            EXPECT_EQ(std::system("xsetroot -solid '#336699'"), 0);
            return std::nullopt;
        }
        auto conn = platform::x11::open_display();
        if (!conn) {
            ADD_FAILURE() << conn.error().chain();
            return std::nullopt;
        }
        Display* d = conn->get();
        const Window root = DefaultRootWindow(d);
        const Pixmap pm =
            XCreatePixmap(d, root, W, H, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
        GC gc = XCreateGC(d, pm, 0, nullptr);
        for (const auto& b : testx::quadrant_blocks(W, H)) {
            XSetForeground(d, gc,
                           (static_cast<unsigned long>(b.colour.r) << 16) | (b.colour.g << 8) | b.colour.b);
            XFillRectangle(d, pm, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
        }
        XFreeGC(d, gc);
        XSetWindowBackgroundPixmap(d, root, pm);
        XClearWindow(d, root);
        const unsigned long id = pm;
        std::vector<const char*> props = {"_XROOTPMAP_ID"};
        if (s == Setter::Retained) props.push_back("ESETROOT_PMAP_ID");
        for (const char* p : props)
            XChangeProperty(d, root, XInternAtom(d, p, False), XA_PIXMAP, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&id), 1);
        XSync(d, False);
        if (s == Setter::Running) {
            running_setter = std::move(*conn);
        } else {
            XSetCloseDownMode(d, RetainPermanent);
            kept.push_back(pm);
        }
        return pm;
    }
    // Back to the bare server for the next case.
    void clear_root() {
        running_setter.reset();
        Display* d = x.client();
        const Window root = DefaultRootWindow(d);
        for (unsigned long pm : std::exchange(kept, {}))
            XKillClient(d, pm);
        XSetWindowBackgroundPixmap(d, root, None);
        XClearWindow(d, root);
        for (const char* p : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
            XDeleteProperty(d, root, XInternAtom(d, p, False));
        XSync(d, False);
    }

    ScratchDir dir;
    EnvGuard env;
    testx::Xvfb x{W, H};
    platform::x11::DisplayPtr running_setter;
    std::vector<unsigned long> kept;
};

TEST_F(RootWallpaper, APictureBecomesTheRootBackgroundAndIsNamed) {
    EXPECT_EQ(wallpaper::current_wallpaper(), "");
    const auto png = write_png("sea.png");
    wallpaper::set_wallpaper(png.string());
    EXPECT_EQ(wallpaper::current_wallpaper(), png.string());
    EXPECT_TRUE(quadrants(grab()));
    const auto first = pixmap_prop("_XROOTPMAP_ID");
    ASSERT_TRUE(first);
    EXPECT_EQ(pixmap_prop("ESETROOT_PMAP_ID"), first);
    EXPECT_TRUE(pixmap_alive(*first)); // kept after the setting connection closed

    // A JPEG replaces it, and the earlier pixmap is released.
    std::vector<std::uint8_t> rgba(4u * W * H, 0);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 30;
        rgba[i + 1] = 160;
        rgba[i + 2] = 220;
    }
    ASSERT_TRUE(stbi_write_jpg((dir / "sky.jpg").c_str(), W, H, 4, rgba.data(), 95));
    wallpaper::set_wallpaper((dir / "sky.jpg").string());
    EXPECT_TRUE(all(grab(), 30, 160, 220, 4));
    EXPECT_EQ(wallpaper::current_wallpaper(), (dir / "sky.jpg").string());
    EXPECT_FALSE(pixmap_alive(*first));

    // A file that is no picture changes nothing.
    qlm_test::write_text(dir / "notes.png", "hello");
    wallpaper::set_wallpaper((dir / "notes.png").string());
    EXPECT_EQ(wallpaper::current_wallpaper(), (dir / "sky.jpg").string());
}

TEST_F(RootWallpaper, BlankingShowsBlackAndRestoringBringsThePictureBack) {
    const auto png = write_png("sea.png");
    wallpaper::set_wallpaper(png.string());
    wallpaper::session_changed(true);
    EXPECT_EQ(wallpaper::current_wallpaper(), (dir / "quillmaren" / "quillmaren_blank.bmp").string());
    EXPECT_TRUE(all(grab(), 0, 0, 0));
    wallpaper::session_changed(false);
    EXPECT_EQ(wallpaper::current_wallpaper(), png.string());
    EXPECT_TRUE(quadrants(grab()));
}

TEST_F(RootWallpaper, WithoutAnEarlierPictureRestoringGivesTheServersOwnBackground) {
    // The server's own background is black too, so the properties and the pixmap tell it from the blank.
    const RgbaFrame before = grab();
    wallpaper::session_changed(true);
    EXPECT_TRUE(all(grab(), 0, 0, 0));
    const auto blank_pixmap = pixmap_prop("_XROOTPMAP_ID");
    ASSERT_TRUE(blank_pixmap);
    wallpaper::session_changed(false);
    EXPECT_EQ(wallpaper::current_wallpaper(), "");
    EXPECT_EQ(grab().rgba, before.rgba);
    EXPECT_EQ(pixmap_prop("_XROOTPMAP_ID"), std::nullopt);
    EXPECT_EQ(pixmap_prop("ESETROOT_PMAP_ID"), std::nullopt);
    EXPECT_FALSE(pixmap_alive(*blank_pixmap));
}

TEST_F(RootWallpaper, AnotherProgramsBackgroundIsOnTheRootAgainAfterBlankAndRestore) {
    for (const auto& c : FOREIGN) {
        SCOPED_TRACE(c.what);
        const auto pm = put_foreign(c.setter);
        const RgbaFrame before = grab();
        ASSERT_FALSE(all(before, 0, 0, 0));
        const auto esetroot = pixmap_prop("ESETROOT_PMAP_ID");
        wallpaper::session_changed(true);
        EXPECT_TRUE(all(grab(), 0, 0, 0));
        wallpaper::session_changed(false);
        EXPECT_EQ(grab().rgba, before.rgba);
        if (pm) {
            // The same pixmap, still alive and named as its setter named it.
            EXPECT_TRUE(pixmap_alive(*pm));
            EXPECT_EQ(pixmap_prop("_XROOTPMAP_ID"), pm);
            EXPECT_EQ(pixmap_prop("ESETROOT_PMAP_ID"), esetroot);
        }
        clear_root();
    }
}

// The real program: the self-test's three lines, and the repair every start makes.
class Program : public RootWallpaper {
protected:
    void SetUp() override {
        RootWallpaper::SetUp();
        env.set("ProgramData", (dir / "pd").string());
        env.set("TMPDIR", dir.path().string());
        env.set("QLM_DEVICE_UUID", "00000000-0000-4000-8000-000000000000");
        env.set("NO_COLOR", "1");
        env.set("QLM_LOG", "off");
    }
    static std::string run(const std::string& args) {
        const std::string cmd = std::string(QLM_BINARY_DIR "/quillmaren ") + args + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return "popen failed";
        std::string out;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        ::pclose(p);
        return out;
    }
    fs::path data() const { return dir / "pd" / "quillmaren"; }

    // Runs the self-test until its blank is up and holds it there, alive: its output goes to a pipe
    // that is full already, so its flush after "blanked" waits, short of the restore.
    struct Held {
        pid_t pid = -1;
        int out = -1; // reading it lets the self-test go on
    };
    Held held_in_blank() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return {};
        }
        const int flags = ::fcntl(out[1], F_GETFL);
        ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
        while (::write(out[1], "x", 1) == 1) {
        }
        ::fcntl(out[1], F_SETFL, flags);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const std::string exe = QLM_BINARY_DIR "/quillmaren";
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("wallpaper-test"), nullptr};
        Held h;
        const int spawned = ::posix_spawn(&h.pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        h.out = out[0];
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << exe;
            ::close(h.out);
            return {};
        }
        // Held in that write, it has done all its blanking: the X requests were answered before.
        auto in_write = [&h] {
            std::ifstream in("/proc/" + std::to_string(h.pid) + "/syscall");
            long nr = -1;
            std::string fd;
            in >> nr >> fd;
            return nr == SYS_write && fd == "0x1";
        };
        int status = 0;
        for (int i = 0; i < 3000 && !in_write(); ++i) {
            if (::waitpid(h.pid, &status, WNOHANG) == h.pid) {
                ADD_FAILURE() << "the self-test ended by itself";
                ::close(h.out);
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(in_write()) << "the self-test never reached its blank";
        EXPECT_TRUE(wallpaper::is_blank_wallpaper(wallpaper::current_wallpaper()));
        return h;
    }
    // Lets a held self-test restore and end; its exit status.
    static int release(Held h) {
        char buf[4096];
        while (::read(h.out, buf, sizeof buf) > 0) {
        }
        ::close(h.out);
        int status = 0;
        ::waitpid(h.pid, &status, 0);
        return status;
    }

    // Ends a held self-test with SIGKILL as a crash would: its blank stays, naming a process gone.
    void crash_during_blank() {
        Held h = held_in_blank();
        ASSERT_GT(h.pid, 0);
        ::kill(h.pid, SIGKILL);
        const int status = release(h);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the self-test ended by itself";
        ASSERT_TRUE(wallpaper::is_blank_wallpaper(wallpaper::current_wallpaper()));
    }
};

TEST_F(Program, WallpaperTestPrintsThreeLines) {
    const std::string blank = (dir / "quillmaren" / "quillmaren_blank.bmp").string();
    EXPECT_EQ(run("wallpaper-test"), "before   : \nblanked  : " + blank + "\nrestored : \n");
    const auto png = write_png("sea.png");
    wallpaper::set_wallpaper(png.string());
    EXPECT_EQ(run("wallpaper-test"),
              "before   : " + png.string() + "\nblanked  : " + blank + "\nrestored : " + png.string() + "\n");
    EXPECT_TRUE(quadrants(grab()));
}

TEST_F(Program, StartUpPutsTheProfilePictureInPlaceOfALeftoverBlank) {
    const RgbaFrame bare = grab();
    const auto png = write_png("sea.png");
    ASSERT_NO_FATAL_FAILURE(crash_during_blank());
    fs::create_directories(data());
    qlm_test::write_text(data() / "registry.json",
                         R"({"HKCU\\Control Panel\\Desktop": {"WallPaper": ")" + png.string() + R"("}})");
    run("--help");
    EXPECT_EQ(wallpaper::current_wallpaper(), png.string());
    EXPECT_TRUE(quadrants(grab()));

    // Without a profile value the leftover gives way to no wallpaper at all.
    fs::remove(data() / "registry.json");
    ASSERT_NO_FATAL_FAILURE(crash_during_blank());
    run("--help");
    EXPECT_EQ(wallpaper::current_wallpaper(), "");
    EXPECT_EQ(grab().rgba, bare.rgba);
}

TEST_F(Program, AfterACrashDuringABlankTheNextStartPutsBackAnotherProgramsBackground) {
    for (const auto& c : FOREIGN) {
        SCOPED_TRACE(c.what);
        const auto pm = put_foreign(c.setter);
        const RgbaFrame before = grab();
        crash_during_blank();
        EXPECT_TRUE(all(grab(), 0, 0, 0)); // the blank outlives its process
        run("--help");
        EXPECT_EQ(grab().rgba, before.rgba);
        if (pm) {
            EXPECT_EQ(pixmap_prop("_XROOTPMAP_ID"), pm);
        }
        clear_root();
    }
}

// A start while a session is on leaves its blank to that session: the blank's process still runs, or
// the desktop copy holds the PC's lock. The session's restore then finds what the root recorded.
TEST_F(Program, AStartDuringALiveSessionLeavesItsBlankAndTheRestoreBringsTheBackgroundBack) {
    put_foreign(Setter::Solid);
    const RgbaFrame before = grab();

    Held held = held_in_blank();
    ASSERT_GT(held.pid, 0);
    run("--help");
    EXPECT_TRUE(all(grab(), 0, 0, 0)) << "a start took a running session's blank away";
    EXPECT_TRUE(wallpaper::blank_owner().starts_with(std::to_string(held.pid) + " "))
        << wallpaper::blank_owner();
    const int status = release(held);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(grab().rgba, before.rgba);

    // The blank of a process gone, while the desktop copy holds the lock of the data folder.
    ASSERT_NO_FATAL_FAILURE(crash_during_blank());
    fs::create_directories(data());
    const int lock = ::open((data() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    run("--help");
    EXPECT_TRUE(all(grab(), 0, 0, 0)) << "a start took the blank of the running copy away";
    ::close(lock);
    run("--help");
    EXPECT_EQ(grab().rgba, before.rgba) << "a start left the blank of a session that is over";
}

} // namespace
