#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::single_instance {

Claim::Claim(Claim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Claim::~Claim() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<Claim>> claim(const std::filesystem::path& folder) {
    const auto path = folder / LOCK_NAME;
    // Close-on-exec: a program this copy starts must not keep the PC's lock once the copy has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::fail("cannot open {}: {}", path.string(), std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<Claim>(Claim(fd));
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<Claim>();
    return util::fail("cannot lock {}: {}", path.string(), std::strerror(err));
}

} // namespace platform::single_instance
