#include "platform/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "platform/user_dirs.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace platform::autostart {

std::optional<fs::path> autostart_dir() {
    if (auto x = util::env_text("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute())
        return fs::path(*x) / "autostart";
    if (auto home = home_dir()) return *home / ".config" / "autostart";
    return std::nullopt;
}

Result<std::string> exec_value(const fs::path& exe) {
    const std::string& path = exe.native();
    if (!exe.is_absolute()) return util::fail("the executable path {} is not absolute", path);
    if (!util::is_valid_utf8(path)) return util::fail("the executable path is not UTF-8");

    // Quoting rules of the Exec key: inside double quotes these four take a backslash, and a literal
    // percent sign is written twice so it is not read as a field code.
    std::string quoted = "\"";
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
            return util::fail("the executable path holds a control character");
        } else {
            quoted += c;
        }
    }
    quoted += '"';

    // The value is also a desktop-entry string, whose escapes are undone before the quoting is read.
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Result<std::string> entry_text(const fs::path& exe) {
    auto exec = exec_value(exe);
    if (!exec) return std::unexpected(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmaren\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<> enable(const fs::path& exe) {
    auto text = entry_text(exe);
    if (!text) return std::unexpected(text.error());
    auto dir = autostart_dir();
    if (!dir) return util::fail("no home folder for the autostart entry");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return util::fail("could not create {}: {}", dir->string(), ec.message());
    return util::with_context(util::write_file_atomic(*dir, ENTRY_NAME, *text, 0644),
                              "could not write the autostart entry");
}

Result<> disable() {
    auto dir = autostart_dir();
    if (!dir) return {};
    const fs::path entry = *dir / ENTRY_NAME;
    if (::unlink(entry.c_str()) != 0) {
        int err = errno;
        if (err != ENOENT) return util::fail("could not remove {}: {}", entry.string(), std::strerror(err));
    }
    return {};
}

std::optional<fs::path> current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.is_absolute()) return std::nullopt;
    return exe;
}

} // namespace platform::autostart
