#include "app/service_files.hpp"

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/config.hpp"

namespace service {

std::optional<std::filesystem::path> service_data_dir() {
    if (::geteuid() != 0) return config::data_dir();
    auto candidates = config::candidate_dirs();
    // The last candidate is the temporary folder, which every user may write into.
    if (!candidates.empty()) candidates.pop_back();
    for (const auto& dir : candidates)
        if (config::usable_dir(dir, true)) return dir;
    return std::nullopt;
}

void append_log(const std::filesystem::path& dir, std::string_view file, std::string_view line) {
    const auto path = dir / file;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return;
    std::string text(line);
    text += '\n';
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

} // namespace service
