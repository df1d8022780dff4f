#include "desktop/clipboard_files.hpp"

#include <cctype>
#include <filesystem>

#include "platform/x11/clipboard.hpp"
#include "util/utf8.hpp"

namespace clipboard_files {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int h, l;
        if (s[i] == '%' && i + 2 < s.size() && (h = hex(s[i + 1])) >= 0 && (l = hex(s[i + 2])) >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    return ec ? "/" + std::string(path) : abs.string();
}

} // namespace

std::string file_uri(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute(path)) {
        if (unreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != scheme[i]) match = false;
        if (!match) continue;
        std::string_view rest = line.substr(scheme.size());
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") continue;
        std::string path = percent_decode(rest.substr(slash));
        paths.push_back(util::repair_utf8(path));
    }
    return paths;
}

std::vector<std::string> read_clipboard_files() {
    for (std::string_view target : {"text/uri-list", "x-special/gnome-copied-files"}) {
        auto text = platform::x11::clipboard_read(target);
        if (text) return parse_uri_list(*text);
    }
    return {};
}

void set_clipboard_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::string uris, gnome = "copy";
    for (const auto& p : paths) {
        std::string u = file_uri(p);
        uris += u + "\r\n";
        gnome += "\n" + u;
    }
    (void)platform::x11::clipboard_offer({{"text/uri-list", uris}, {"x-special/gnome-copied-files", gnome}});
}

} // namespace clipboard_files
