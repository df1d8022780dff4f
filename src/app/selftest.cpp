#include "app/selftest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/clipboard_files.hpp"
#include "desktop/inject.hpp"
#include "media/capture.hpp"
#include "media/capture_dxgi.hpp"
#include "platform/wallpaper.hpp"
#include "platform/x11/xtest.hpp"
#include "util/text.hpp"

namespace selftest {

Result<> shot(std::optional<std::string> out) {
    const std::string path = out.value_or("shot.png");
    const char* mode = std::getenv("QLM_CAPTURE");
    auto frame = (mode && std::strcmp(mode, "dxgi") == 0) ? capture_dxgi::grab_one() : capture::grab();
    if (!frame) return std::unexpected(frame.error());
    if (auto saved = capture::save_png(*frame, path); !saved) return saved;
    fmt::print("captured {}x{} -> {}\n", frame->width, frame->height, path);
    std::fflush(stdout);
    return {};
}

namespace {

std::string debug_list(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i ? ", " : "") + util::quote_for_log(paths[i]);
    return out + "]";
}

} // namespace

Result<> clip_files_test() {
    fmt::print("clipboard files now : {}\n", debug_list(clipboard_files::read_clipboard_files()));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::fail("cannot determine the executable path: {}", ec.message());
    clipboard_files::set_clipboard_files({exe.string()});
    auto back = clipboard_files::read_clipboard_files();
    fmt::print("set to              : {}\n", util::quote_for_log(exe.string()));
    fmt::print("read back           : {}\n", debug_list(back));
    fmt::print("roundtrip ok        : {}\n", back.size() == 1 && back[0] == exe.string());
    std::fflush(stdout);
    return {};
}

Result<> wallpaper_test() {
    fmt::print("before   : {}\n", wallpaper::current_wallpaper());
    wallpaper::session_changed(true);
    fmt::print("blanked  : {}\n", wallpaper::current_wallpaper());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    wallpaper::session_changed(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fmt::print("restored : {}\n", wallpaper::current_wallpaper());
    std::fflush(stdout);
    return {};
}

Result<> testinject() {
    auto monitors = platform::xtest::monitors();
    if (!monitors) return std::unexpected(monitors.error().context("testinject needs an X display"));
    const auto root = platform::xtest::root_rect().value_or(capture::MonitorRect{});
    const auto primary = inject::primary_rect(*monitors, root);
    fmt::print("monitors={} primary={}x{} virtual={}x{}\n", monitors->size(), primary.width, primary.height,
               root.width, root.height);

    // The primary need not sit at the origin on X, so its offset joins the expected position.
    const std::int64_t w = std::max(primary.width, 1), h = std::max(primary.height, 1);
    fmt::print("expected SetCursorPos -> {},{}\n", primary.x + 32767 * w / 65535, primary.y + 32767 * h / 65535);

    (void)platform::xtest::move_pointer(40, 40);
    inject::inject(input::MouseMove{32767, 32767});
    const auto cursor = platform::xtest::pointer_position().value_or(platform::x11::PointerPos{});
    fmt::print("inject(32767,32767) -> cursor {},{}\n", cursor.x, cursor.y);

    const int before = platform::xtest::caps_lock_locked().value_or(false) ? 1 : 0;
    inject::inject(input::KeyNamed{"CapsLock", true});
    inject::inject(input::KeyNamed{"CapsLock", false});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int after = platform::xtest::caps_lock_locked().value_or(false) ? 1 : 0;
    fmt::print("keyboard CapsLock toggle: {} -> {} ({})\n", before, after, before != after ? "WORKS" : "no change");
    std::fflush(stdout);

    inject::inject(input::KeyNamed{"CapsLock", true});
    inject::inject(input::KeyNamed{"CapsLock", false});
    return {};
}

} // namespace selftest
