#include "gui/pictures.hpp"

#include <cstring>
#include <limits>

#include <stb/stb_image.h>

namespace gui {

std::optional<RgbaFrame> decode_png(std::span<const std::uint8_t> png) {
    // Only PNG: stb would also take other formats that no embedded picture is.
    static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < sizeof SIGNATURE || std::memcmp(png.data(), SIGNATURE, sizeof SIGNATURE) != 0 ||
        png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    int w = 0, h = 0, channels = 0;
    stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (!px) return std::nullopt;
    RgbaFrame f;
    f.width = static_cast<std::uint32_t>(w);
    f.height = static_cast<std::uint32_t>(h);
    f.rgba.assign(px, px + 4ull * f.width * f.height);
    stbi_image_free(px);
    return f;
}

} // namespace gui
