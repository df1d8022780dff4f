// PC description from fake os-release, cpuinfo and power-supply trees, and the system-information record.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/feedback.hpp"
#include "foundation/pcinfo.hpp"

namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qlm-pcinfo-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path write(const fs::path& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
        return root_ / rel;
    }
    fs::path root_;
};

TEST(OsRelease, ValuesAreUnquoted) {
    const std::string text = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME_X=no\n"
                             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
                             "VARIANT='Server Edition'\nQUOTED=\"say \\\"hi\\\"\"\n  INDENTED=yes  \n";
    struct Case {
        const char* key;
        const char* value;
    };
    for (const auto& c :
         {Case{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"}, Case{"NAME", "Debian GNU/Linux"},
          Case{"ID", "debian"}, Case{"VARIANT", "Server Edition"}, Case{"QUOTED", "say \"hi\""},
          Case{"INDENTED", "yes"}, Case{"VERSION_ID", ""}, Case{"PRETTY", ""}}) {
        EXPECT_EQ(pcinfo::os_release_value(text, c.key), c.value) << c.key;
    }
}

TEST(CpuInfo, FirstModelNameWins) {
    EXPECT_EQ(pcinfo::cpu_model("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Processor\n"
                                "processor\t: 1\nmodel name\t: Other CPU\n"),
              "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(pcinfo::cpu_model("processor\t: 0\nHardware\t: BCM2835\n"), "");
    EXPECT_EQ(pcinfo::cpu_model(""), "");
}

TEST_F(TempTree, DeviceTypeFollowsTheSystemBattery) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {{{"BAT0/type", "Battery\n"}, {"AC/type", "Mains\n"}}, "laptop"},
        {{{"BAT1/type", "Battery\n"}, {"BAT1/scope", "System\n"}}, "laptop"},
        {{{"hidpp_battery_0/type", "Battery\n"}, {"hidpp_battery_0/scope", "Device\n"}}, "desktop"},
        {{{"AC/type", "Mains\n"}}, "desktop"},
        {{}, "desktop"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path dir = root_ / ("ps" + std::to_string(n++));
        fs::create_directories(dir);
        for (const auto& [rel, text] : c.files)
            write(dir.filename() / rel, text);
        EXPECT_EQ(pcinfo::device_type(dir), c.expect) << dir;
    }
    EXPECT_EQ(pcinfo::device_type(root_ / "missing"), "desktop");
}

TEST(Memory, SixteenGibibytesAre16384) {
    EXPECT_EQ(pcinfo::ram_mb(16ull << 30, 1), 16384u);
    EXPECT_EQ(pcinfo::ram_mb(4ull << 20, 4096), 16384u);
    EXPECT_EQ(pcinfo::ram_mb((16ull << 30) - 1, 1), 16383u);
    EXPECT_EQ(pcinfo::ram_mb(0, 0), 0u);
}

TEST_F(TempTree, GatherReadsEverySource) {
    pcinfo::Sources src;
    src.os_release = write("etc/os-release", "NAME=\"Testix\"\nPRETTY_NAME=\"Testix 7 (quiet)\"\n");
    src.cpuinfo = write("proc/cpuinfo", "model name : Fake CPU @ 1GHz\n");
    src.power_supply = root_ / "sys";
    write("sys/BAT0/type", "Battery\n");
    setenv("COMPUTERNAME", "DESK-42", 1);
    pcinfo::PcInfo pc = pcinfo::gather_from(src);
    unsetenv("COMPUTERNAME");
    EXPECT_EQ(pc.os_family, "Linux");
    EXPECT_EQ(pc.os, "Testix 7 (quiet)");
    EXPECT_FALSE(pc.arch.empty());
    EXPECT_EQ(pc.hostname, "DESK-42");
    EXPECT_EQ(pc.cpu, "Fake CPU @ 1GHz");
    EXPECT_EQ(pc.app_version, "1.0.78");
    EXPECT_EQ(pc.device_type, "laptop");
    EXPECT_GT(pc.ram_mb, 0u);

    // Fall-backs: NAME without PRETTY_NAME, the host name without COMPUTERNAME, nothing at all.
    write("etc/os-release", "NAME=Testix\n");
    src.os_release_fallback = root_ / "none";
    EXPECT_EQ(pcinfo::gather_from(src).os, "Testix");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(pcinfo::gather_from(src).hostname, host);
    src.os_release = root_ / "none";
    src.cpuinfo = root_ / "none";
    pcinfo::PcInfo bare = pcinfo::gather_from(src);
    EXPECT_EQ(bare.os, "Linux");
    EXPECT_EQ(bare.cpu, "");
}

TEST(SystemInfo, SortedKeysAndNumericFields) {
    pcinfo::PcInfo pc{"Linux", "Testix 7", "x86_64", "host\"1", "CPU", "1.0.78", "desktop", 16384};
    nlohmann::json j = feedback::system_info(987654321, pc);
    EXPECT_EQ(j.dump(), R"({"app_version":"1.0.78","arch":"x86_64","cpu":"CPU","device_id":987654321,)"
                        R"("device_type":"desktop","hostname":"host\"1","os":"Testix 7","ram_mb":16384})");
    nlohmann::json live = feedback::system_info(5);
    EXPECT_EQ(live.size(), 8u);
    EXPECT_TRUE(live["device_id"].is_number_unsigned());
    EXPECT_TRUE(live["ram_mb"].is_number_unsigned());
}

TEST(LocalMeta, UptimeRamAndGolden) {
    struct U {
        std::uint64_t ms;
        const char* want;
    } ups[] = {{59'999, "0m"},
               {3'600'000, "1h 0m"},
               {86'399'999, "23h 59m"},
               {86'400'000, "1d 0h 0m"},
               {93'784'000, "1d 2h 3m"}};
    for (auto u : ups)
        EXPECT_EQ(pcinfo::format_uptime(u.ms), u.want) << u.ms;
    EXPECT_EQ(pcinfo::ram_gb(16'243), 16u);
    EXPECT_EQ(pcinfo::ram_gb(1'536), 2u);
    EXPECT_EQ(pcinfo::ram_gb(511), 0u);

    pcinfo::MetaSources m;
    m.pc.app_version = "1.0.78";
    m.pc.arch = "x86_64";
    m.pc.cpu = "Some \"CPU\" \xff";
    m.pc.device_type = "desktop";
    m.pc.os = "Debian GNU/Linux 12 (bookworm)";
    m.pc.ram_mb = 16'243;
    m.disk_free_bytes = (1ull << 30) - 1;
    m.disk_total_bytes = 100ull << 30;
    m.monitors = 0;
    m.name = "";
    m.uptime_ms = 93'784'000;
    EXPECT_EQ(pcinfo::build_meta_json(m),
              R"({"app_version":"1.0.78","arch":"x86_64","cpu":"Some \"CPU\" )"
              "\xef\xbf\xbd"
              R"(","device_type":"desktop","disk_free_gb":0,"disk_total_gb":100,"monitors":1,"name":"",)"
              R"j("os":"Debian GNU/Linux 12 (bookworm)","ram_gb":16,"uptime":"1d 2h 3m"})j");
    m.disk_total_bytes.reset(); // a failed query
    m.monitors.reset();
    auto j = nlohmann::json::parse(pcinfo::build_meta_json(m));
    EXPECT_EQ(j["disk_free_gb"], 0);
    EXPECT_EQ(j["disk_total_gb"], 0);
    EXPECT_EQ(j["monitors"], 1);
    EXPECT_EQ(j.size(), 11u);
}

} // namespace
