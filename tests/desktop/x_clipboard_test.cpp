// The X clipboard service against xclip as the other program, file lists on it, and the
// clip-files-test command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/clipboard.hpp"
#include "desktop/clipboard_files.hpp"
#include "platform/x11/clipboard.hpp"
#include "support/clipboard_manager.hpp"
#include "support/x11.hpp"

namespace fs = std::filesystem;

namespace {

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* f = popen(("timeout 10 " + cmd).c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string xclip_out(const std::string& target) {
    return sh("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null");
}

// xclip takes the clipboard with this content and serves it from the background.
void xclip_in(const std::string& data, const std::string& target = "UTF8_STRING") {
    fs::path tmp = fs::temp_directory_path() / ("qlm-clip-" + std::to_string(getpid()));
    std::ofstream(tmp, std::ios::binary) << data;
    std::string cmd = "xclip -selection clipboard -t '" + target + "' -i '" + tmp.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(tmp);
    // xclip takes the selection after it went to the background.
    for (int i = 0; i < 100 && xclip_out(target) != data; ++i) usleep(20000);
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class XClipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_ = new testx::Xvfb(640, 480); }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }
    static testx::Xvfb* x_;
};
testx::Xvfb* XClipboard::x_ = nullptr;

} // namespace

TEST_F(XClipboard, OurTextIsServedToOtherProgramsLargeOnesIncrementally) {
    const std::string text = "Grüße, 世界! हिन्दी";
    ASSERT_TRUE(clipboard::set_text(text));
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    EXPECT_EQ(xclip_out("STRING"), "Gr\xfc\xdf" "e, ?\?! ?\?\?\?\?\?") << "Latin-1 for old clients";
    auto targets = platform::x11::clipboard_targets();
    ASSERT_TRUE(targets);
    for (auto t : {"TARGETS", "UTF8_STRING", "TEXT", "STRING"}) EXPECT_TRUE(has(*targets, t)) << t;
    EXPECT_EQ(clipboard::get_text().value_or("?"), text) << "our own copy";

    std::string big;
    for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i) + " ünïcode\n";
    ASSERT_TRUE(clipboard::set_text(big));
    EXPECT_EQ(xclip_out("UTF8_STRING"), big);
    std::string five(5 << 20, 'x');
    for (size_t i = 0; i < five.size(); i += 997) five[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(clipboard::set_text(five));
    EXPECT_EQ(xclip_out("UTF8_STRING"), five);
}

TEST_F(XClipboard, TextOfAnotherProgramIsReadAndAnImageIsNoText) {
    xclip_in("from xclip: ünïcode");
    EXPECT_EQ(clipboard::get_text().value_or("<failed>"), "from xclip: ünïcode");
    std::string big(3 << 20, 'q');
    big += "end";
    xclip_in(big);
    EXPECT_EQ(clipboard::get_text().value_or("<failed>"), big) << "xclip sends this incrementally";

    // xclip serves its data for any target, so the image-only owner is ours.
    ASSERT_TRUE(platform::x11::clipboard_offer({{"image/png", "\x89PNG\r\n\x1a\n fake"}}));
    EXPECT_FALSE(clipboard::get_text()) << "an image-only clipboard is a failed text read";
    EXPECT_TRUE(clipboard_files::read_clipboard_files().empty());
    EXPECT_EQ(xclip_out("UTF8_STRING"), "") << "and other programs are refused the text";
    EXPECT_EQ(xclip_out("image/png"), "\x89PNG\r\n\x1a\n fake");
}

TEST_F(XClipboard, FileListsRoundTripEncodedAndReplaceTheText) {
    ASSERT_TRUE(clipboard::set_text("some text"));
    EXPECT_TRUE(clipboard_files::read_clipboard_files().empty()) << "text only: no files";
    clipboard_files::set_clipboard_files({});
    EXPECT_EQ(clipboard::get_text().value_or("?"), "some text") << "an empty list leaves the clipboard";

    clipboard_files::set_clipboard_files({"/tmp/a", "/tmp/b"});
    EXPECT_EQ(clipboard_files::read_clipboard_files(), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
    EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a\r\nfile:///tmp/b\r\n");
    EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile:///tmp/a\nfile:///tmp/b");
    auto targets = platform::x11::clipboard_targets().value_or(std::vector<std::string>{});
    EXPECT_FALSE(has(targets, "UTF8_STRING")) << "a file list removes the text";
    EXPECT_FALSE(clipboard::get_text());

    const std::vector<std::string> odd = {"/tmp/with blank.txt", "/tmp/100%.txt", "/tmp/#hash", "/tmp/Grüße",
                                          "/tmp/line\nbreak\r\nfile:///etc/passwd", "/tmp/folder/"};
    clipboard_files::set_clipboard_files(odd);
    EXPECT_EQ(clipboard_files::read_clipboard_files(), odd);
    std::string listed = xclip_out("text/uri-list");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 6) << "one line per path: " << listed;
    EXPECT_EQ(listed.find("file:///etc"), std::string::npos) << listed;
}

TEST_F(XClipboard, FileListsOfOtherProgramsAreDecoded) {
    xclip_in("# comment\r\nfile:///home/u/a%20b.txt\r\nhttp://example.invalid/x\r\nfile://otherhost/c\r\n"
             "file://localhost/d%FFe\r\nfile:///srv/folder/\r\n",
             "text/uri-list");
    EXPECT_EQ(clipboard_files::read_clipboard_files(),
              (std::vector<std::string>{"/home/u/a b.txt", "/d\xEF\xBF\xBD" "e", "/srv/folder/"}));
    xclip_in("copy\nfile:///only/gnome", "x-special/gnome-copied-files");
    EXPECT_EQ(clipboard_files::read_clipboard_files(), std::vector<std::string>{"/only/gnome"});
}

// Runs `quillmaren clip-files-test`: its standard output, or "exit N" when it failed.
std::string run_clip_files_test() {
    fs::path dir = fs::temp_directory_path() / ("qlm-clipcmd-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string cmd = "cd '" + dir.string() + "' && HOME='" + dir.string() + "' timeout 20 '" QLM_BINARY_DIR
                      "/quillmaren' clip-files-test >stdout.txt 2>stderr.txt";
    int status = std::system(cmd.c_str());
    std::ifstream in(dir / "stdout.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
    return ss.str();
}

TEST_F(XClipboard, TheSelfTestCommandRoundTripsTheExecutable) {
    xclip_in("just text");
    std::string exe = fs::canonical(QLM_BINARY_DIR "/quillmaren").string();
    EXPECT_EQ(run_clip_files_test(), "clipboard files now : []\n"
                        "set to              : \"" + exe + "\"\n"
                        "read back           : [\"" + exe + "\"]\n"
                        "roundtrip ok        : true\n");
}

TEST_F(XClipboard, ARunningClipboardManagerKeepsTheSelfTestsListAfterTheProcessEnds) {
    xclip_in("just text");
    testx::ClipboardManager manager;
    ASSERT_TRUE(manager.ready());
    std::string out = run_clip_files_test();
    EXPECT_NE(out.find("roundtrip ok        : true"), std::string::npos) << out;
    EXPECT_EQ(manager.saves(), 1) << "the list was handed over at exit";
    std::string exe = fs::canonical(QLM_BINARY_DIR "/quillmaren").string();
    EXPECT_EQ(xclip_out("text/uri-list"), "file://" + exe + "\r\n") << "the list is still on the clipboard";
    EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile://" + exe);
}
