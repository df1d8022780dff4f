#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.hpp"
#include "util/log.hpp"

namespace lv = spdlog::level;
using qlm_test::read_text;
using qlm_test::ScratchDir;
using util::LogFilter;

namespace {

// "2025-03-04T05:06:07.123456Z"
bool is_utc_stamp(std::string_view s) {
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (s.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (SHAPE[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != SHAPE[i]) return false;
    }
    return true;
}

// Logs through a sink writing into a file, and returns what the file holds.
std::string logged(bool color, const std::function<void(spdlog::logger&)>& body) {
    ScratchDir dir;
    int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        spdlog::logger l("quillmaren::rtc", util::make_line_sink(fd, color));
        l.set_level(lv::trace);
        body(l);
    }
    ::close(fd);
    return read_text(dir / "out");
}

} // namespace

TEST(LogFilter, DirectivesAndLongestPrefix) {
    struct Case {
        const char* spec; // nullptr: the default filter
        const char* target;
        lv::level_enum want;
    };
    const Case cases[] = {
        {nullptr, "quillmaren", lv::info},
        {nullptr, "quillmaren::rtc::signal", lv::info},
        {nullptr, "gstreamer::webrtcbin", lv::warn},
        {nullptr, "glib::GLib-GIO", lv::warn},
        {"quillmaren::rtc=trace,warn", "quillmaren::rtc::x", lv::trace},
        {"quillmaren::rtc=trace,warn", "quillmaren::capture", lv::warn},
        {"quillmaren::rtc=trace,warn", "gstreamer::x", lv::warn},
        {"quillmaren=debug,quillmaren::rtc=error", "quillmaren::rtc", lv::err},
        {"quillmaren=debug,quillmaren::rtc=error", "quillmaren::capture", lv::debug},
        {"quillmaren=debug,quillmaren::rtc=error", "gstreamer::x", lv::off},    // no bare level: nothing else
        {"quillmaren::rtc=error,quillmaren=debug", "quillmaren::rtc", lv::err}, // order does not matter
        {"quillmaren", "quillmaren::x", lv::trace},
        {"DEBUG", "anything", lv::debug},
        {" info , gstreamer = Error ", "gstreamer::x", lv::err},
        {"a=info,a=error", "a", lv::err},
        {"info,,", "x", lv::info},
        {"off", "quillmaren", lv::off},
    };
    for (const auto& c : cases) {
        auto f = c.spec ? LogFilter::parse(c.spec) : std::optional(LogFilter::default_filter());
        ASSERT_TRUE(f) << c.spec;
        EXPECT_EQ(f->level_for(c.target), c.want) << (c.spec ? c.spec : "default") << " / " << c.target;
    }
    for (const char* bad : {"", " , ", "quillmaren=loud", "=info", "quillmaren=", "a[span]=info", "a b=info",
                            "quillmaren=info=debug"}) {
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
    }
}

TEST(LogFilter, DefaultHidesForeignInfo) {
    auto f = LogFilter::default_filter();
    EXPECT_FALSE(f.enabled("gstreamer::x", lv::info));
    EXPECT_TRUE(f.enabled("gstreamer::x", lv::warn));
    EXPECT_TRUE(f.enabled("quillmaren::config", lv::info));
    EXPECT_FALSE(f.enabled("quillmaren::config", lv::debug));
}

TEST(LogLine, FormatAndLevelColumn) {
    struct Case {
        lv::level_enum level;
        const char* text;
    };
    const Case cases[] = {{lv::trace, "TRACE"}, {lv::debug, "DEBUG"}, {lv::info, " INFO"},
                          {lv::warn, " WARN"},  {lv::err, "ERROR"},   {lv::critical, "ERROR"}};
    for (const auto& c : cases) {
        const std::string line = logged(false, [&](spdlog::logger& l) { l.log(c.level, "hello {}", 7); });
        ASSERT_GT(line.size(), 28u);
        EXPECT_TRUE(is_utc_stamp(line.substr(0, 27))) << line;
        EXPECT_EQ(line.substr(27), std::string(" ") + c.text + " quillmaren::rtc: hello 7\n");
    }
}

TEST(LogLine, ColourOnlyWhereAsked) {
    const std::string coloured = logged(true, [](spdlog::logger& l) { l.info("x"); });
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m quillmaren::rtc: x\n"), std::string::npos) << coloured;
    const std::string plain = logged(false, [](spdlog::logger& l) {
        l.info("x");
        l.error("y");
    });
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 2);
}

TEST(LogFile, TruncationByAnotherProcessLeavesNoHole) {
    ScratchDir dir;
    const auto path = dir / "quillmaren.log";
    int fd = util::open_log_file(path);
    ASSERT_GE(fd, 0);
    {
        spdlog::logger l("t", util::make_line_sink(fd, false));
        l.info("{}", std::string(1000, 'a'));
        // A second start re-creates the file while this one keeps writing.
        ::close(util::open_log_file(path));
        l.info("abc");
    }
    ::close(fd);
    const std::string text = read_text(path);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_TRUE(text.ends_with(" INFO t: abc\n")) << text.size();
    EXPECT_LT(text.size(), 100u);
}

TEST(LogFile, NeverOpenedThroughASymlink) {
    ScratchDir dir;
    qlm_test::write_text(dir / "precious", "keep me");
    std::filesystem::create_symlink(dir / "precious", dir / "quillmaren.log");
    EXPECT_EQ(util::open_log_file(dir / "quillmaren.log"), -1);
    EXPECT_EQ(read_text(dir / "precious"), "keep me");
}

// A log file planted where ours goes (a shared temporary folder) would hand its owner every line: it is
// refused, said why, and left as it was. Our own file of an older start, readable by others, is made
// private and emptied.
TEST(LogFile, OnlyARegularFileOfOurOwnWithOneNameIsUsed) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string why; // empty: used
        bool needs_root = false;
    };
    const Case cases[] = {
        {"another user's, writable by all",
         [](const std::filesystem::path& p) {
             qlm_test::write_text(p, "planted");
             ::chmod(p.c_str(), 0666);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "it belongs to user 65534", true},
        {"a second name of another file of ours",
         [](const std::filesystem::path& p) {
             qlm_test::write_text(p.parent_path() / "settings.json", "planted");
             ASSERT_EQ(::link((p.parent_path() / "settings.json").c_str(), p.c_str()), 0);
         },
         "it has other names (hard links)"},
        // Nobody reads it, so it does not even open (and never holds the start).
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
         std::strerror(ENXIO)},
        {"ours, left readable by an older start",
         [](const std::filesystem::path& p) {
             qlm_test::write_text(p, "old lines");
             ::chmod(p.c_str(), 0644);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        ScratchDir dir;
        const auto path = dir / "quillmaren.log";
        c.plant(path);
        std::string why;
        const int fd = util::open_log_file(path, &why);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (c.why.empty()) {
            ASSERT_GE(fd, 0) << why;
            ::close(fd);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(read_text(path), "");
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(why, c.why);
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_text(path), "planted");
            }
        }
    }
}

TEST(LogFile, ConcurrentEventsNeverInterleave) {
    ScratchDir dir;
    const auto path = dir / "quillmaren.log";
    int fd = util::open_log_file(path);
    ASSERT_GE(fd, 0);
    constexpr int THREADS = 4, LINES = 200;
    {
        auto sink = util::make_line_sink(fd, false);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                spdlog::logger l("quillmaren::t" + std::to_string(t), sink);
                for (int i = 0; i < LINES; ++i)
                    l.info("{}", std::string(300, static_cast<char>('a' + t)));
            });
        }
        for (auto& th : threads)
            th.join();
    }
    ::close(fd);
    std::istringstream in(read_text(path));
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_TRUE(is_utc_stamp(line.substr(0, 27))) << line;
        const char c = line.back();
        EXPECT_EQ(line.substr(27),
                  std::string("  INFO quillmaren::t") + char('0' + (c - 'a')) + ": " + std::string(300, c));
    }
    EXPECT_EQ(count, THREADS * LINES);
}
