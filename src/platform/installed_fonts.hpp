#pragma once
// The installed fonts beyond the ones the GUI names: which Noto file draws a character that the named
// fonts lack (Hebrew, Arabic, Thai, Armenian, ... typed by a peer).

#include <optional>
#include <string>

namespace platform::fonts {

struct Face {
    std::string path;
    int index = 0; // the face within a collection file
};

// An installed Noto font with an outline glyph for `cp`: sans-serif before the other styles, the
// weight nearest the asked one. Nothing when no Noto font has the character (or fontconfig is
// unusable).
std::optional<Face> noto_face_with(char32_t cp, bool bold);

} // namespace platform::fonts
