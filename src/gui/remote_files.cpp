// Screenshots of the remote picture and the files dropped or pasted onto a remote window.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/app.hpp"
#include "gui/remote.hpp"
#include "platform/user_dirs.hpp"
#include "util/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;

Partition partition_files(std::vector<std::string> paths) {
    Partition out;
    for (std::string& path : paths) {
        struct stat st {};
        // A link stands for something elsewhere: neither sent nor counted.
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode))
            ++out.folders;
        else if (S_ISREG(st.st_mode))
            out.files.push_back(std::move(path));
    }
    return out;
}

FileSend file_send(std::vector<std::string> paths, bool pasted) {
    Partition part = partition_files(std::move(paths));
    FileSend out;
    if (part.files.empty()) {
        out.toast = pasted ? "Folders aren't supported yet \u2014 copy individual files"
                           : "Folders aren't supported yet \u2014 send individual files";
        return out;
    }
    const std::size_t n = part.files.size();
    if (part.folders > 0)
        out.toast = pasted ? fmt::format("Pasting {} file(s) \u2014 {} folder(s) skipped", n, part.folders)
                           : fmt::format("Sending {} file(s) \u2014 {} folder(s) skipped", n, part.folders);
    else
        out.toast = pasted ? fmt::format("Pasting {} file(s) \u2014 placing on the remote's clipboard", n)
                           : fmt::format("Sending {} file(s) to the remote\u2026", n);
    out.files = std::move(part.files);
    return out;
}

namespace {

// XDG_DESKTOP_DIR from the environment or from user-dirs.dirs, "$HOME/" expanded; relative values
// do not count.
std::optional<fs::path> xdg_desktop(const fs::path& home) {
    auto expand = [&](std::string v) -> std::optional<fs::path> {
        if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
        if (v.empty() || v.front() != '/') return std::nullopt;
        return fs::path(v);
    };
    if (const char* env = std::getenv("XDG_DESKTOP_DIR"); env && *env)
        if (auto p = expand(env)) return p;
    fs::path config = home / ".config";
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view KEY = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(KEY, 0) != 0) continue;
        std::string v = line.substr(KEY.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return expand(v);
    }
    return std::nullopt;
}

} // namespace

fs::path desktop_dir() {
    const fs::path home = platform::home_dir().value_or(fs::path("/tmp"));
    if (auto d = xdg_desktop(home)) return *d;
    return home / "Desktop";
}

std::pair<std::optional<fs::path>, std::string> write_png_new(const RgbaFrame& frame, const fs::path& folder,
                                                              const std::string& base) {
    constexpr int MAX_TRIES = 10000;
    for (int n = 1; n <= MAX_TRIES; ++n) {
        const fs::path path = folder / (n == 1 ? base + ".png" : fmt::format("{} ({}).png", base, n));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {std::nullopt, fmt::format("{}: {}", path.string(), std::strerror(errno))};
        }
        std::FILE* f = ::fdopen(fd, "wb");
        if (!f) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return {std::nullopt, fmt::format("{}: {}", path.string(), std::strerror(err))};
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = frame.width;
        image.height = frame.height;
        image.format = PNG_FORMAT_RGBA;
        const bool encoded = png_image_write_to_stdio(&image, f, 0, frame.rgba.data(), 0, nullptr) != 0;
        const std::string why = encoded ? std::string() : std::string(image.message);
        const bool closed = std::fclose(f) == 0;
        if (encoded && closed) return {path, {}};
        ::unlink(path.c_str()); // no half-written picture stays behind
        return {std::nullopt, encoded ? fmt::format("{}: {}", path.string(), std::strerror(errno)) : why};
    }
    return {std::nullopt, "no free file name"};
}

std::string screenshot_to(const FrameSlot& slot, const std::string& setting, std::uint64_t peer,
                          std::time_t now) {
    std::optional<RgbaFrame> pic = slot.snapshot();
    if (!pic) return "No frame captured yet";
    const fs::path folder = util::trim_unicode(setting).empty() ? desktop_dir() : fs::path(setting);
    std::error_code ec;
    fs::create_directories(folder, ec); // a folder that cannot be used fails the write below
    const std::string base = fmt::format("Quillmaren {} {}", format_id(peer), now > 0 ? now : 0);
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(std::uint64_t{pic->width}, std::uint64_t{pic->height}, &need) ||
        __builtin_mul_overflow(need, std::uint64_t{4}, &need) || need > pic->rgba.size())
        return "Screenshot failed (invalid frame)";
    pic->rgba.resize(need);
    auto [path, error] = write_png_new(*pic, folder, base);
    if (!path) return fmt::format("Screenshot failed: {}", error);
    return fmt::format("Screenshot saved to {}", path->string());
}

std::string GuiApp::save_screenshot(const FrameSlot& slot, std::uint64_t peer) {
    std::string setting;
    if (settings) {
        std::lock_guard lk(settings->mu);
        setting = settings->value.screenshot_dir;
    }
    const std::time_t now = remote_deps.clock ? remote_deps.clock() : std::time(nullptr);
    return screenshot_to(slot, setting, peer, now);
}

} // namespace gui
