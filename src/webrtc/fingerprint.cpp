#include "webrtc/fingerprint.hpp"

#include <cctype>

#include <glib.h>

namespace webrtc {

namespace {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::string_view PREFIX = "a=fingerprint:";

std::string colon_hex(const std::string& lower_hex) {
    std::string out;
    for (std::size_t i = 0; i < lower_hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(lower_hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(lower_hex[i + 1])));
    }
    return out;
}

std::optional<GChecksumType> checksum_type(std::string_view algorithm) {
    if (algorithm == "sha-1") return G_CHECKSUM_SHA1;
    if (algorithm == "sha-256") return G_CHECKSUM_SHA256;
    if (algorithm == "sha-384") return G_CHECKSUM_SHA384;
    if (algorithm == "sha-512") return G_CHECKSUM_SHA512;
    return std::nullopt;
}

} // namespace

std::vector<std::string> fingerprint_lines(std::string_view sdp) {
    std::vector<std::string> out;
    while (!sdp.empty()) {
        auto nl = sdp.find('\n');
        auto line = trim(sdp.substr(0, nl));
        if (line.starts_with(PREFIX)) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        sdp.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<Fingerprint> parse_fingerprint_line(std::string_view line) {
    line = trim(line);
    if (!line.starts_with(PREFIX)) return std::nullopt;
    line.remove_prefix(PREFIX.size());
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    Fingerprint fp;
    for (char c : line.substr(0, sp)) fp.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hex = trim(line.substr(sp + 1));
    // Pairs of hex digits joined by single colons.
    if (hex.size() < 2 || (hex.size() + 1) % 3 != 0) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        char c = hex[i];
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        fp.hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (fp.algorithm.empty()) return std::nullopt;
    return fp;
}

Result<std::optional<Fingerprint>> description_fingerprint(std::string_view sdp) {
    auto lines = fingerprint_lines(sdp);
    if (lines.empty()) return std::optional<Fingerprint>();
    std::optional<Fingerprint> first;
    for (const auto& l : lines) {
        auto fp = parse_fingerprint_line(l);
        if (!fp) return util::fail("malformed DTLS fingerprint line");
        if (!first) first = fp;
        else if (*fp != *first) return util::fail("DTLS fingerprint lines of the description differ");
    }
    return first;
}

Result<Fingerprint> certificate_fingerprint(std::string_view pem, std::string_view algorithm) {
    auto type = checksum_type(algorithm);
    if (!type) return util::fail("unsupported fingerprint algorithm {}", algorithm);
    constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view END = "-----END CERTIFICATE-----";
    auto b = pem.find(BEGIN);
    if (b == std::string_view::npos) return util::fail("no certificate in PEM text");
    auto body_start = b + BEGIN.size();
    auto e = pem.find(END, body_start);
    if (e == std::string_view::npos) return util::fail("unterminated certificate in PEM text");
    std::string body;
    for (char c : pem.substr(body_start, e - body_start))
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    gsize len = 0;
    guchar* der = g_base64_decode(body.c_str(), &len);
    if (!der || len == 0) {
        g_free(der);
        return util::fail("undecodable certificate in PEM text");
    }
    gchar* digest = g_compute_checksum_for_data(*type, der, len);
    g_free(der);
    Fingerprint fp{std::string(algorithm), colon_hex(digest)};
    g_free(digest);
    return fp;
}

} // namespace webrtc
