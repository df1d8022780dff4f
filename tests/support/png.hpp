#pragma once
// A PNG file a program wrote (a viewer's QLM_FRAME_OUT picture, say), decoded as RGBA.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace testpic {

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
};

// nullopt while the file is missing or not yet whole.
inline std::optional<Picture> load_png(const std::filesystem::path& p) {
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(p.c_str(), &w, &h, &n, 4);
    if (!data) return std::nullopt;
    Picture pic{w, h, std::vector<unsigned char>(data, data + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(data);
    return pic;
}

} // namespace testpic
