#pragma once
// A simulated PC per test: ProgramData, APPDATA, HOME and XDG_CONFIG_HOME point into a scratch folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace qlm_test {

class ScratchPc : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        ::setenv("ProgramData", (root_ / "pd").c_str(), 1);
        ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path data_dir() const { return root_ / "pd" / "quillmaren"; }
    std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
    std::filesystem::path key_file() const { return data_dir() / "settings.key"; }

    static std::optional<std::string> read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::filesystem::path& p, std::string_view bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    std::filesystem::path root_;
};

} // namespace qlm_test
