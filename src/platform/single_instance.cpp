#include "platform/single_instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

bool held(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat((folder / LOCK_NAME).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952769 0 EOF"; a waiter's line has "->" after the number.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, pid, where;
        if (in >> number >> kind && kind != "->" && in >> mode >> access >> pid >> where && kind == "FLOCK" &&
            where == file)
            return true;
    }
    return false;
}

} // namespace platform::single_instance
