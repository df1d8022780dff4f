// What the font set-up costs the GUI thread before its first frame, and what the atlas holds: the
// time of setup_fonts (median of five), the atlas texture's size, the glyphs it holds, the resident
// memory it adds, and the rebuild a peer's Chinese chat line costs between frames.
//
//   build-rel/bench_gui_fonts
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <imgui.h>

#include "build_type.hpp"
#include "gui/look.hpp"

namespace {
using Clock = std::chrono::steady_clock;

double rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main() {
    std::printf("build %s\n", bench::BUILD_TYPE);
    const double rss0 = rss_mib();
    std::vector<double> setup;
    ImFontAtlas atlas;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        gui::setup_fonts(atlas);
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        atlas.GetTexDataAsRGBA32(&px, &w, &h); // what the GL renderer uploads
        setup.push_back(ms_since(t0));
    }
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&px, &w, &h);
    std::size_t glyphs = 0;
    for (const ImFont* f : atlas.Fonts)
        glyphs += static_cast<std::size_t>(f->Glyphs.Size);
    malloc_trim(0);
    std::printf("setup_fonts + texture: median %.0f ms of 5 (min %.0f, max %.0f)\n", median(setup),
                *std::min_element(setup.begin(), setup.end()), *std::max_element(setup.begin(), setup.end()));
    std::printf("atlas %d x %d (%.1f MiB as RGBA), %d fonts, %zu glyphs; resident %.1f -> %.1f MiB\n", w, h,
                double(w) * h * 4 / 1048576.0, atlas.Fonts.Size, glyphs, rss0, rss_mib());

    const auto t0 = Clock::now();
    gui::want_glyphs(gui::font(gui::Family::Proportional, 13), "你好，今天的会议改到下午三点，请带上报告");
    gui::refresh_fonts(atlas);
    atlas.GetTexDataAsRGBA32(&px, &w, &h);
    std::printf("rebuild for a Chinese chat line: %.0f ms; atlas %d x %d\n", ms_since(t0), w, h);
    return 0;
}
