#pragma once
// An available release as the update check finds it; the desktop GUI offers it from the home card.

#include <string>

namespace update {

struct UpdateInfo {
    std::string version;
    std::string url;    // the installer package
    std::string sha256; // expected digest in hex; may be empty
    bool operator==(const UpdateInfo&) const = default;
};

} // namespace update
