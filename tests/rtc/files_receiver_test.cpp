// The host's file receiver: names, folder, consent, and the files it leaves (or does not leave) on
// disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "rtc/files.hpp"

namespace fs = std::filesystem;
using rtc::FileFrameKind;
using rtc::FileProgress;

namespace {

std::string kind(FileFrameKind k) { return std::string(1, static_cast<char>(k)); }
std::string chunk(std::string_view data) { return kind(FileFrameKind::Chunk) + std::string(data); }
std::string header(std::string_view json) { return kind(FileFrameKind::Header) + std::string(json); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every entry below root, as relative paths.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qlm-recv-" + std::to_string(getpid()));
        fs::remove_all(root_);
        folder_ = root_ / "inbox";
        fs::create_directories(root_);
        st_.permission = true;
        st_.authenticated = std::make_shared<std::atomic<bool>>(true);
        st_.consent = std::make_shared<std::atomic<rtc::FileConsent>>(rtc::kConsentGranted);
        st_.reply = [this](FileFrameKind k) { replies_.push_back(k); };
        st_.progress = [this](FileProgress p) { progress_.push_back(p); };
        st_.folder = [this] { return folder_; };
        st_.set_clipboard = [this](const std::vector<std::string>& p) { clipboard_.push_back(p); };
    }
    void TearDown() override { fs::remove_all(root_); }

    void send(std::string_view m) { rtc::handle_file_message(m, st_); }
    void file(std::string_view name, std::string_view content, bool clip = false) {
        send(rtc::file_header_message({clip, std::string(name), content.size()}));
        for (std::size_t i = 0; i < content.size(); i += rtc::kFileChunk)
            send(chunk(content.substr(i, rtc::kFileChunk)));
    }

    fs::path root_, folder_;
    rtc::FileReceiver st_;
    std::vector<FileFrameKind> replies_;
    std::vector<FileProgress> progress_;
    std::vector<std::vector<std::string>> clipboard_;
};

} // namespace

TEST(FileNames, SafeNameKeepsOnlyAPlainLastComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"../../evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"C:evil.exe", "evil.exe"},
        {"C:\\Windows\\evil.exe", "evil.exe"},
        {"\\\\srv\\share\\x", "x"},
        {"\\\\srv\\share", "file"},
        {"\\\\?\\C:\\x", "x"},
        {"\\\\?\\UNC\\srv\\share\\y", "y"},
        {"", "file"},
        {"..", "file"},
        {"a\\..", "file"},
        {"a/.", "a"},
        {"a/b/", "b"},
        {"C:\\", "file"},
        {"C:", "file"},
        {std::string("evil\0.txt", 9), "file"},
        {"line\nbreak\r.txt", "line_break_.txt"},
        {"tab\there\x7f", "tab_here_"},
        {"Grüße 世界.txt", "Grüße 世界.txt"},
        {"a:b.txt", "b.txt"},
        {"x*?<>|.txt", "x*?<>|.txt"},
        // Bidirectional controls would show "invoice_exe.pdf" for a program; their neighbours stay.
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"\u202A\u202B\u202C\u202D\u202E.txt", "_____.txt"},
        {"a\u2066b\u2067c\u2068d\u2069.txt", "a_b_c_d_.txt"},
        {"\u2065\u206A\u2029\u200F.txt", "\u2065\u206A\u2029\u200F.txt"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(rtc::safe_name(in), want) << "name: " << in;
    std::string longname = std::string(300, 'x') + ".txt";
    auto s = rtc::safe_name(longname);
    EXPECT_LE(s.size(), 240u);
    EXPECT_TRUE(s.ends_with(".txt"));
}

TEST_F(Receiver, UniquePathCountsUpAndTreatsDanglingLinksAsTaken) {
    fs::create_directories(folder_);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
        {".gitignore", ".gitignore (1)"}, {"README", "README (1)"}};
    for (const auto& [name, next] : cases) {
        EXPECT_EQ(rtc::unique_path(folder_, name), folder_ / name);
        std::ofstream(folder_ / name) << "x";
        EXPECT_EQ(rtc::unique_path(folder_, name), folder_ / next);
    }
    std::ofstream(folder_ / "report (1).pdf") << "x";
    EXPECT_EQ(rtc::unique_path(folder_, "report.pdf"), folder_ / "report (2).pdf");
    fs::create_symlink(root_ / "nowhere", folder_ / "link.txt");
    EXPECT_EQ(rtc::unique_path(folder_, "link.txt"), folder_ / "link (1).txt");
}

TEST_F(Receiver, WritesFilesWithProgressUnderUniqueNames) {
    std::string big(40000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    file("a.txt", big);
    EXPECT_EQ(slurp(folder_ / "a.txt"), big);
    std::vector<FileProgress> want = {std::make_tuple("a.txt", 0ull, 40000ull),
                                      std::make_tuple("a.txt", 16383ull, 40000ull),
                                      std::make_tuple("a.txt", 32766ull, 40000ull), std::nullopt};
    EXPECT_EQ(progress_, want);

    file("a.txt", "two");
    file("a.txt", "three");
    EXPECT_EQ(slurp(folder_ / "a (1).txt"), "two");
    EXPECT_EQ(slurp(folder_ / "a (2).txt"), "three");
    EXPECT_EQ(tree(folder_), (std::vector<std::string>{"a (1).txt", "a (2).txt", "a.txt"})) << "no leftovers";
    auto mode = fs::status(folder_ / "a.txt").permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    progress_.clear();
    file("empty", "", true);
    EXPECT_EQ(progress_, std::vector<FileProgress>{std::nullopt}) << "an empty file is finished at once";
    EXPECT_TRUE(fs::exists(folder_ / "empty"));

    send(header("[1,2]"));
    EXPECT_EQ(slurp(folder_ / "file"), "") << "a header that is no object names an empty file 'file'";
    send(header(R"({"name":"odd.bin","size":"12","clip":"yes"})"));
    send(chunk("more than announced"));
    EXPECT_EQ(slurp(folder_ / "odd.bin"), "") << "a mistyped size is 0, so the file is complete at once";
}

TEST_F(Receiver, HostileNamesStayInsideTheFolder) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "taken.txt") << "original";
    for (std::string name : {"../x", "../../etc/passwd", "/etc/passwd", "..\\..\\y", "line\nbreak", "taken.txt"})
        file(name, "payload of " + name);
    EXPECT_EQ(slurp(folder_ / "taken.txt"), "original") << "an existing file is never overwritten";
    EXPECT_EQ(slurp(folder_ / "taken (1).txt"), "payload of taken.txt");
    EXPECT_EQ(slurp(folder_ / "x"), "payload of ../x");
    EXPECT_EQ(slurp(folder_ / "passwd"), "payload of ../../etc/passwd");
    EXPECT_EQ(slurp(folder_ / "passwd (1)"), "payload of /etc/passwd");
    EXPECT_EQ(slurp(folder_ / "line_break"), "payload of line\nbreak");
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"inbox", "inbox/line_break", "inbox/passwd",
                                                     "inbox/passwd (1)", "inbox/taken (1).txt", "inbox/taken.txt",
                                                     "inbox/x", "inbox/y"}));
}

TEST_F(Receiver, IncompleteFilesNeverLookReceived) {
    send(rtc::file_header_message({false, "cut.bin", 100}));
    send(chunk("only part"));
    send(header("not json"));
    EXPECT_TRUE(tree(folder_).empty()) << "the next header removes an incomplete file";
    send(chunk("ignored after a bad header"));
    EXPECT_TRUE(tree(folder_).empty());

    send(rtc::file_header_message({false, "cut.bin", 100}));
    send(chunk("part of a session that ends"));
    st_.recv.reset(); // the session's receive state goes with the session
    EXPECT_TRUE(tree(folder_).empty()) << "an aborted transfer leaves no file";
}

TEST_F(Receiver, AWriteErrorRemovesTheFileAndKeepsItOffTheClipboard) {
    st_.recv = std::make_shared<rtc::FileRecv>();
    int calls = 0;
    st_.write = [&](int fd, const void* p, std::size_t n) -> long {
        if (++calls == 2) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, p, n);
    };
    send(kind(FileFrameKind::BatchStart));
    file("full.bin", std::string(40000, 'f'), true);
    send(kind(FileFrameKind::BatchEnd));
    EXPECT_TRUE(tree(folder_).empty());
    EXPECT_TRUE(clipboard_.empty()) << "a failed file joins no batch";
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), FileProgress{}) << "the card is told the file ended";
    EXPECT_EQ(progress_.size(), 3u) << "start, one chunk, finished; the rest is ignored";
}

TEST_F(Receiver, AFailedCreationEndsTheProgress) {
    fs::create_directories(root_);
    std::ofstream(root_ / "inbox") << "a file where the folder should be";
    file("x.txt", "data");
    EXPECT_EQ(progress_, std::vector<FileProgress>{std::nullopt});
}

TEST_F(Receiver, ClipboardBatchesHandTheirCompletedFilesOver) {
    send(kind(FileFrameKind::BatchEnd));
    EXPECT_TRUE(clipboard_.empty()) << "an empty batch touches nothing";
    file("stale.txt", "x", true);
    send(kind(FileFrameKind::BatchStart));
    file("one.txt", "1", true);
    file("plain.txt", "not clip", false);
    file("two.txt", "", true);
    send(kind(FileFrameKind::BatchEnd));
    ASSERT_EQ(clipboard_.size(), 1u);
    EXPECT_EQ(clipboard_[0], (std::vector<std::string>{(folder_ / "one.txt").string(), (folder_ / "two.txt").string()}));
    send(kind(FileFrameKind::BatchEnd));
    EXPECT_EQ(clipboard_.size(), 1u) << "pending was taken";
}

// A batch lists at most so many files for the clipboard; past that they are still received.
TEST_F(Receiver, AClipboardBatchListsABoundedNumberOfFiles) {
    send(kind(FileFrameKind::BatchStart));
    for (std::size_t i = 0; i < rtc::MAX_BATCH_FILES + 3; ++i)
        file("f" + std::to_string(i), "", true);
    send(kind(FileFrameKind::BatchEnd));
    ASSERT_EQ(clipboard_.size(), 1u);
    EXPECT_EQ(clipboard_[0].size(), rtc::MAX_BATCH_FILES);
    EXPECT_EQ(tree(folder_).size(), rtc::MAX_BATCH_FILES + 3);
    send(kind(FileFrameKind::BatchStart));
    file("next", "", true);
    send(kind(FileFrameKind::BatchEnd));
    ASSERT_EQ(clipboard_.size(), 2u);
    EXPECT_EQ(clipboard_[1], std::vector<std::string>{(folder_ / "next").string()})
        << "the next batch lists again";
}

TEST_F(Receiver, ConsentAndGates) {
    std::string req = kind(FileFrameKind::ConsentRequest);
    struct Case {
        bool permission, authenticated;
        rtc::FileConsent consent;
        bool with_sink;
        std::vector<FileFrameKind> replies;
        int offers;
        rtc::FileConsent after;
    };
    using K = FileFrameKind;
    const std::vector<Case> cases = {
        {false, true, rtc::kConsentGranted, false, {}, 0, rtc::kConsentGranted},
        {true, false, rtc::kConsentUndecided, false, {}, 0, rtc::kConsentUndecided},
        {true, true, rtc::kConsentGranted, true, {K::ConsentGranted, K::ConsentGranted}, 0, rtc::kConsentGranted},
        {true, true, rtc::kConsentDenied, true, {K::ConsentDenied, K::ConsentDenied}, 0, rtc::kConsentDenied},
        {true, true, rtc::kConsentUndecided, true, {}, 2, rtc::kConsentUndecided},
        {true, true, rtc::kConsentUndecided, false, {K::ConsentGranted, K::ConsentGranted}, 0, rtc::kConsentGranted},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        replies_.clear();
        int offers = 0;
        st_.permission = c.permission;
        st_.authenticated->store(c.authenticated);
        st_.consent->store(c.consent);
        st_.offer = c.with_sink ? std::function<void()>([&] { ++offers; }) : nullptr;
        send(req);
        send(req);
        EXPECT_EQ(replies_, c.replies) << "case " << i;
        EXPECT_EQ(offers, c.offers) << "case " << i;
        EXPECT_EQ(st_.consent->load(), c.after) << "case " << i;
        file("gated.txt", "x");
        EXPECT_EQ(fs::exists(folder_ / "gated.txt"), c.permission && c.authenticated && c.after == rtc::kConsentGranted)
            << "case " << i;
        fs::remove_all(folder_);
    }
}

TEST(FileFolder, ProfileThenHomeThenDataFolder) {
    const char* up = std::getenv("USERPROFILE");
    const char* home = std::getenv("HOME");
    std::string keep_up = up ? up : "", keep_home = home ? home : "";
    setenv("USERPROFILE", "/profile", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(rtc::received_dir(), fs::path("/profile/Downloads/Quillmaren"));
    unsetenv("USERPROFILE");
    EXPECT_EQ(rtc::received_dir(), fs::path("/home/u/Downloads/Quillmaren"));
    unsetenv("HOME");
    EXPECT_EQ(rtc::received_dir().filename(), "received");
    if (up) setenv("USERPROFILE", keep_up.c_str(), 1);
    if (home) setenv("HOME", keep_home.c_str(), 1);
}
