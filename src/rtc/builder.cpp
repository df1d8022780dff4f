#include "rtc/builder.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "rtc/signal.hpp"
#include "util/log.hpp"

namespace rtc {

namespace {

// RFC 3986 unreserved characters stay, everything else is %XX: a ':' or '@' in a credential must not
// move the host or the port.
std::string percent_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<HostPort> parse_host_port(std::string_view s, std::uint16_t default_port) {
    HostPort hp;
    std::string_view port_text;
    if (s.starts_with('[')) {
        auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto inner = s.substr(1, close - 1);
        if (inner.empty()) return std::nullopt;
        for (char c : inner)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        hp.host = std::string(s.substr(0, close + 1));
        auto rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port_text = rest.substr(1);
            if (port_text.empty()) return std::nullopt;
        }
    } else {
        auto colon = s.find(':');
        auto host = s.substr(0, colon);
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
        hp.host = std::string(host);
        if (colon != std::string_view::npos) {
            port_text = s.substr(colon + 1);
            if (port_text.empty()) return std::nullopt;
        }
    }
    hp.port = default_port;
    if (!port_text.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || v == 0 || v > 65535) return std::nullopt;
        hp.port = static_cast<std::uint16_t>(v);
    }
    return hp;
}

} // namespace

std::vector<IceServer> parse_ice_servers(std::span<const Json> list) {
    std::vector<IceServer> out;
    out.reserve(list.size());
    for (const auto& el : list) {
        IceServer s;
        if (el.is_object()) {
            if (auto it = el.find("urls"); it != el.end() && it->is_array())
                for (const auto& u : *it)
                    if (u.is_string()) s.urls.push_back(u.get<std::string>());
            if (auto it = el.find("username"); it != el.end() && it->is_string()) s.username = it->get<std::string>();
            if (auto it = el.find("credential"); it != el.end() && it->is_string())
                s.credential = it->get<std::string>();
        }
        out.push_back(std::move(s));
    }
    return out;
}

Result<IceUris> translate_ice_servers(const std::vector<IceServer>& servers) {
    IceUris out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            std::string_view u = url;
            if (u.starts_with("stun:")) {
                auto hp = parse_host_port(u.substr(5), 3478);
                if (!hp || u.find('?') != std::string_view::npos) return util::fail("invalid STUN server URL {}", url);
                if (out.stun) {
                    rtc_log()->debug("only one STUN server can be used; ignoring {}", url);
                    continue;
                }
                out.stun = fmt::format("stun://{}:{}", hp->host, hp->port);
            } else if (u.starts_with("stuns:")) {
                rtc_log()->debug("STUN over TLS is not supported; ignoring {}", url);
            } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
                bool tls = u.starts_with("turns:");
                auto rest = u.substr(tls ? 6 : 5);
                // Never name the URL in these errors: a user name may be inside it.
                std::string user = server.username;
                if (auto at = rest.rfind('@'); at != std::string_view::npos) {
                    user = std::string(rest.substr(0, at));
                    rest = rest.substr(at + 1);
                }
                std::string_view query;
                if (auto q = rest.find('?'); q != std::string_view::npos) {
                    query = rest.substr(q + 1);
                    rest = rest.substr(0, q);
                }
                auto hp = parse_host_port(rest, tls ? 5349 : 3478);
                if (!hp) return util::fail("invalid TURN server URL");
                if (!query.empty() && query != "transport=udp" && query != "transport=tcp")
                    return util::fail("invalid TURN server URL");
                if (user.empty() || server.credential.empty()) return util::fail("TURN server without credentials");
                std::string uri = fmt::format("{}://{}:{}@{}:{}", tls ? "turns" : "turn", percent_encode(user),
                                              percent_encode(server.credential), hp->host, hp->port);
                if (!query.empty()) uri += "?" + std::string(query);
                out.turn.push_back(std::move(uri));
            } else {
                return util::fail("unsupported ICE server URL scheme");
            }
        }
    }
    return out;
}

std::vector<webrtc::CodecEntry> default_video_codecs() {
    // The stack writes one entry per payload type and no feedback twice; the second PT 127 entry and the
    // repeated feedback of the full table cannot be expressed. Only the feedback the host answers is
    // offered: no receiver estimate and no transport-wide feedback, which it never reads.
    const std::vector<std::string> video_fb = {"ccm fir", "nack", "nack pli"};
    const std::vector<std::string> h264_fb = {"nack", "nack pli", "ccm fir"};
    auto h264 = [&](int pt, const char* mode, const char* profile) {
        return webrtc::CodecEntry{pt,
                                  "H264",
                                  90000,
                                  {{"level-asymmetry-allowed", "1"},
                                   {"packetization-mode", mode},
                                   {"profile-level-id", profile}},
                                  h264_fb};
    };
    return {
        {96, "VP8", 90000, {}, video_fb},
        {98, "VP9", 90000, {{"profile-id", "0"}}, video_fb},
        {100, "VP9", 90000, {{"profile-id", "1"}}, video_fb},
        h264(102, "1", "42001f"),
        h264(127, "0", "42001f"),
        h264(125, "1", "42e01f"),
        h264(108, "0", "42e01f"),
        h264(123, "1", "640032"),
        h264(118, "1", "640028"),
        h264(119, "1", "640029"),
        h264(120, "1", "64002a"),
        h264(121, "1", "640033"),
        {41, "AV1", 90000, {{"profile-id", "0"}}, video_fb},
        {126, "H265", 90000, {}, video_fb},
        {116, "ULPFEC", 90000, {}, {"nack", "nack pli"}},
    };
}

Result<webrtc::Config> pc_config(std::span<const Json> ice_servers) {
    auto uris = translate_ice_servers(parse_ice_servers(ice_servers));
    if (!uris) return std::unexpected(uris.error());
    webrtc::Config cfg;
    cfg.stun_server = uris->stun;
    cfg.turn_servers = std::move(uris->turn);
    cfg.video_codecs = default_video_codecs();
    cfg.relay_only = std::getenv("QLM_ICE_RELAY_ONLY") != nullptr;
    if (const char* addrs = std::getenv("QLM_ICE_ADDRESSES")) {
        std::string_view rest = addrs;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto one = rest.substr(0, comma);
            if (!one.empty()) cfg.local_addresses.emplace_back(one);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return cfg;
}

void log_state(webrtc::ConnectionState s) { rtc_log()->debug("peer connection state: {}", webrtc::to_string(s)); }

boost::asio::awaitable<Result<std::shared_ptr<webrtc::PeerConnection>>>
build_pc(std::string session_id, std::span<const Json> ice_servers, SignalTx signal_tx,
         std::optional<std::vector<std::string>> peer_channel_labels) {
    auto cfg = pc_config(ice_servers);
    if (!cfg) co_return std::unexpected(cfg.error());
    if (peer_channel_labels) cfg->max_peer_channels = MAX_PEER_CHANNELS;
    cfg->peer_channel_labels = std::move(peer_channel_labels);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = webrtc::PeerConnection::create(ex, std::move(*cfg));
    if (!pc) co_return std::unexpected(pc.error());
    (*pc)->on_local_candidate([session = std::move(session_id), tx = std::move(signal_tx)](webrtc::IceCandidate c) {
        // A closed channel (the writer has gone) drops the candidate; the connection goes on.
        (void)tx->send(signaling::ClientMsg::Signal{session, to_json(candidate_signal(c))});
    });
    (*pc)->on_state_change(log_state);
    co_return std::move(*pc);
}

} // namespace rtc
