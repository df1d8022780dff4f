#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace util {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

} // namespace

Result<> write_file_atomic(const fs::path& dir, std::string_view name, std::string_view bytes,
                           unsigned mode) {
    return write_file_atomic(dir, name, bytes, mode, {});
}

Result<> write_file_atomic(const fs::path& dir, std::string_view name, std::string_view bytes, unsigned mode,
                           const std::function<void()>& before_replace) {
    static std::atomic<unsigned> counter{0};
    const fs::path target = dir / name;
    const fs::path tmp = dir / fmt::format(".{}.tmp.{}.{}", name, ::getpid(), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return util::fail("could not create {}: {}", tmp.string(), errno_text(errno));
    auto fail_and_clean = [&](std::string_view what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return util::fail("could not {} {}: {}", what, tmp.string(), errno_text(err));
    };
    if (::fchmod(fd, mode) != 0) return fail_and_clean("set the mode of");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail_and_clean("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_and_clean("sync");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return util::fail("could not write {}: {}", tmp.string(), errno_text(err));
    }
    if (before_replace) before_replace();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return util::fail("could not replace {}: {}", target.string(), errno_text(err));
    }
    return {};
}

bool make_private(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) == 0) return true;
    return ::fchmod(fd, st.st_mode & 0700) == 0;
}

namespace {

std::optional<std::string> read_own_file(const fs::path& path, bool private_) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Only our own regular files: a FIFO or device would block or never end, a foreign file was planted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (private_ && !make_private(fd))) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

std::optional<std::string> read_file_nofollow(const fs::path& path) {
    return read_own_file(path, false);
}

std::optional<std::string> read_private_file(const fs::path& path) {
    return read_own_file(path, true);
}

} // namespace util
