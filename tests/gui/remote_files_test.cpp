// Screenshots of the remote picture into scratch folders, and the split of dropped or pasted paths
// into plain files and folders on a scratch tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/remote.hpp"
#include "remote_fixture.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using testremote::picture;

namespace {

struct Decoded {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
};
std::optional<Decoded> decode(const fs::path& p) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    Decoded d{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
    return d;
}

std::string saved_path(const std::string& text) {
    const std::string prefix = "Screenshot saved to ";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
}

class Screenshot : public qlm_test::ScratchPc {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        ::unsetenv("XDG_DESKTOP_DIR");
    }
    fs::path home() const { return root_ / "home"; }
};

} // namespace

TEST_F(Screenshot, SavesThePictureAndNeverReplacesAFile) {
    FrameSlot slot;
    EXPECT_EQ(gui::screenshot_to(slot, "", 621115, 1700000000), "No frame captured yet");

    // A longer buffer: only the first w*h*4 bytes are the picture.
    RgbaFrame f = picture(3, 2, 3 * 2 * 4 + 10);
    for (std::size_t i = 0; i < f.rgba.size(); ++i)
        f.rgba[i] = static_cast<std::uint8_t>(i * 7);
    slot.store(f);
    const std::string first = gui::screenshot_to(slot, "", 621115, 1700000000);
    const fs::path a = saved_path(first);
    EXPECT_EQ(a, home() / "Desktop" / "Quillmaren 621 115 1700000000.png") << first;
    const auto d = decode(a);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->w, 3u);
    EXPECT_EQ(d->h, 2u);
    EXPECT_EQ(d->rgba, std::vector<std::uint8_t>(f.rgba.begin(), f.rgba.begin() + 24));

    // The same second again, and again: new names, the first file untouched.
    const auto before = fs::last_write_time(a);
    EXPECT_EQ(fs::path(saved_path(gui::screenshot_to(slot, "", 621115, 1700000000))),
              home() / "Desktop" / "Quillmaren 621 115 1700000000 (2).png");
    EXPECT_EQ(fs::path(saved_path(gui::screenshot_to(slot, "", 621115, 1700000000))),
              home() / "Desktop" / "Quillmaren 621 115 1700000000 (3).png");
    EXPECT_EQ(fs::last_write_time(a), before);
    EXPECT_EQ(decode(a)->rgba, d->rgba);
}

TEST_F(Screenshot, FolderChoiceAndFailures) {
    FrameSlot slot;
    slot.store(picture(2, 2));
    struct Case {
        const char* what;
        std::string setting;
        std::function<void()> prepare;
        fs::path folder;
    };
    const fs::path blanks = root_ / " x ";
    const Case cases[] = {
        {"blank setting: the Desktop", "   ", [] {}, home() / "Desktop"},
        {"used with its blanks", blanks.string(), [] {}, blanks},
        {"the XDG desktop folder from the environment", "",
         [] { ::setenv("XDG_DESKTOP_DIR", "$HOME/Schreibtisch", 1); }, home() / "Schreibtisch"},
        {"the XDG desktop folder from user-dirs.dirs", "",
         [this] {
             ::unsetenv("XDG_DESKTOP_DIR");
             write(root_ / "config" / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
         },
         home() / "Bureau"},
    };
    for (const auto& c : cases) {
        c.prepare();
        const fs::path got = saved_path(gui::screenshot_to(slot, c.setting, 5, 42));
        EXPECT_EQ(got, c.folder / "Quillmaren 5 42.png") << c.what;
        EXPECT_TRUE(fs::is_regular_file(got)) << c.what;
    }

    slot.store(picture(4, 4, 63));
    EXPECT_EQ(gui::screenshot_to(slot, "", 5, 42), "Screenshot failed (invalid frame)");
    RgbaFrame huge = picture(0x80000000u, 0x80000000u, 16);
    slot.store(huge);
    EXPECT_EQ(gui::screenshot_to(slot, "", 5, 42), "Screenshot failed (invalid frame)");

    // A folder that cannot be made: the file system's text.
    slot.store(picture(2, 2));
    write(root_ / "plainfile", "x");
    const std::string text = gui::screenshot_to(slot, (root_ / "plainfile" / "sub").string(), 5, 42);
    EXPECT_EQ(text.rfind("Screenshot failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
}

TEST(PartitionFiles, KeepsPlainFilesInOrderAndCountsFolders) {
    qlm_test::ScratchDir dir;
    const fs::path d = dir.path();
    std::ofstream(d / "a.txt") << "a";
    std::ofstream(d / "b.bin") << "b";
    fs::create_directory(d / "folder");
    fs::create_directory(d / "folder2");
    fs::create_symlink(d / "a.txt", d / "link-to-file");
    fs::create_directory_symlink(d / "folder", d / "link-to-folder");
    fs::create_symlink(d / "gone", d / "dangling");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    const auto p = [&](const char* n) { return (d / n).string(); };

    const gui::Partition got =
        gui::partition_files({p("b.bin"), p("link-to-file"), p("folder"), p("link-to-folder"), p("dangling"),
                              p("fifo"), p("missing"), p("a.txt"), p("folder2"), p("b.bin")});
    EXPECT_EQ(got.files, (std::vector<std::string>{p("b.bin"), p("a.txt"), p("b.bin")}));
    EXPECT_EQ(got.folders, 2u);
    EXPECT_TRUE(gui::partition_files({}).files.empty());
}

TEST(FileSend, ToastAndFilesPerDropAndPaste) {
    qlm_test::ScratchDir dir;
    std::ofstream(dir / "one") << "1";
    std::ofstream(dir / "two") << "2";
    fs::create_directory(dir / "dir");
    const std::string one = (dir / "one").string(), two = (dir / "two").string(),
                      folder = (dir / "dir").string();
    struct Case {
        std::vector<std::string> paths;
        bool pasted;
        std::string toast;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {{one, folder, two}, false, "Sending 2 file(s) \u2014 1 folder(s) skipped", {one, two}},
        {{one}, false, "Sending 1 file(s) to the remote\u2026", {one}},
        {{folder}, false, "Folders aren't supported yet \u2014 send individual files", {}},
        {{"/nonexistent/x"}, false, "Folders aren't supported yet \u2014 send individual files", {}},
        {{two, folder, folder}, true, "Pasting 1 file(s) \u2014 2 folder(s) skipped", {two}},
        {{one, two}, true, "Pasting 2 file(s) \u2014 placing on the remote's clipboard", {one, two}},
        {{folder}, true, "Folders aren't supported yet \u2014 copy individual files", {}},
    };
    for (const auto& c : cases) {
        const gui::FileSend got = gui::file_send(c.paths, c.pasted);
        EXPECT_EQ(got.toast, c.toast);
        EXPECT_EQ(got.files, c.files) << c.toast;
    }
}
