#include "selftest.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "capture.hpp"
#include "capture_dxgi.hpp"

namespace selftest {

Result<void> shot(std::optional<std::string> out) {
    const std::string path = out.value_or("shot.png");
    const char* mode = std::getenv("QLM_CAPTURE");
    auto frame = (mode && std::strcmp(mode, "dxgi") == 0) ? capture_dxgi::grab_one() : capture::grab();
    if (!frame) return std::unexpected(frame.error());
    if (auto saved = capture::save_png(*frame, path); !saved) return saved;
    fmt::print("captured {}x{} -> {}\n", frame->width, frame->height, path);
    std::fflush(stdout);
    return {};
}

} // namespace selftest
