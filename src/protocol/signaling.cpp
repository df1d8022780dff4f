#include "protocol/signaling.hpp"

#include <array>

#include <fmt/format.h>

namespace signaling {

namespace uj = util::json;

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

constexpr std::array<std::string_view, 6> CLIENT_TAGS = {"hello",   "connect", "accept",
                                                         "decline", "signal",  "bye"};
constexpr std::array<std::string_view, 8> SERVER_TAGS = {"welcome",  "incoming", "connect-ok", "accepted",
                                                         "declined", "signal",   "peer-gone",  "error"};

// Small writer for envelopes whose field order is fixed.
class Envelope {
public:
    explicit Envelope(std::string_view type) {
        out_ = "{";
        uj::append_key(out_, "type");
        uj::append_string(out_, type);
    }
    Envelope& str(std::string_view key, std::string_view v) {
        field(key);
        uj::append_string(out_, v);
        return *this;
    }
    Envelope& u64(std::string_view key, std::uint64_t v) {
        field(key);
        out_ += std::to_string(v);
        return *this;
    }
    Envelope& value(std::string_view key, const Json& v) {
        field(key);
        out_ += uj::write(v);
        return *this;
    }
    Envelope& list(std::string_view key, const std::vector<Json>& items) {
        field(key);
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out_ += ',';
            out_ += uj::write(items[i]);
        }
        out_ += ']';
        return *this;
    }
    std::string done() && { return std::move(out_) + "}"; }

private:
    void field(std::string_view key) {
        out_ += ',';
        uj::append_key(out_, key);
    }
    std::string out_;
};

template <std::size_t N>
std::string unknown_tag(std::string_view got, const std::array<std::string_view, N>& tags) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i)
        list += fmt::format("{}`{}`", i ? ", " : "", tags[i]);
    return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

// Parses the frame and returns the object with its "type" value.
template <std::size_t N>
Result<std::pair<Json, std::size_t>> open_frame(std::string_view frame,
                                                const std::array<std::string_view, N>& tags) {
    auto j = uj::parse_strict(frame);
    if (!j) return std::unexpected(j.error());
    auto type = uj::get_string(*j, "type");
    if (!type) return std::unexpected(type.error());
    for (std::size_t i = 0; i < N; ++i)
        if (*type == tags[i]) return std::pair{std::move(*j), i};
    return util::fail(unknown_tag(*type, tags));
}

Result<std::vector<Json>> ice_servers(const Json& obj) {
    auto it = obj.find("iceServers");
    if (it == obj.end()) return std::vector<Json>{};
    auto arr = uj::get_array(obj, "iceServers");
    if (!arr) return std::unexpected(arr.error());
    return std::vector<Json>((*arr)->begin(), (*arr)->end());
}

Result<Json> any_value(const Json& obj, std::string_view key) {
    auto f = uj::get_field(obj, key);
    if (!f) return std::unexpected(f.error());
    return **f;
}

// Collapses a list of field results into the message, or the first error.
#define QLM_TRY(var, expr)                                                                                   \
    auto var = (expr);                                                                                       \
    if (!var) return std::unexpected(std::move(var).error())

Result<ServerMsg> read_server_fields(const Json& j, std::size_t which) {
    switch (which) {
    case 0: {
        QLM_TRY(id, uj::get_u64(j, "id"));
        QLM_TRY(ice, ice_servers(j));
        return ServerMsg::Welcome{*id, std::move(*ice)};
    }
    case 1: {
        QLM_TRY(s, uj::get_string(j, "session"));
        QLM_TRY(from, uj::get_u64(j, "from"));
        return ServerMsg::Incoming{std::move(*s), *from};
    }
    case 2: {
        QLM_TRY(s, uj::get_string(j, "session"));
        QLM_TRY(to, uj::get_u64(j, "to"));
        return ServerMsg::ConnectOk{std::move(*s), *to};
    }
    case 3: {
        QLM_TRY(s, uj::get_string(j, "session"));
        QLM_TRY(ice, ice_servers(j));
        return ServerMsg::Accepted{std::move(*s), std::move(*ice)};
    }
    case 4: {
        QLM_TRY(s, uj::get_string(j, "session"));
        return ServerMsg::Declined{std::move(*s)};
    }
    case 5: {
        QLM_TRY(s, uj::get_string(j, "session"));
        QLM_TRY(data, any_value(j, "data"));
        return ServerMsg::Signal{std::move(*s), std::move(*data)};
    }
    case 6: {
        QLM_TRY(s, uj::get_string(j, "session"));
        return ServerMsg::PeerGone{std::move(*s)};
    }
    default: {
        QLM_TRY(code, uj::get_string(j, "code"));
        QLM_TRY(message, uj::opt_string(j, "message"));
        return ServerMsg::Error{std::move(*code), message->value_or("")};
    }
    }
}

Result<ClientMsg> read_client_fields(const Json& j, std::size_t which) {
    switch (which) {
    case 0: {
        QLM_TRY(uuid, uj::get_string(j, "device_uuid"));
        QLM_TRY(role, uj::get_string(j, "role"));
        return ClientMsg::Hello{std::move(*uuid), std::move(*role)};
    }
    case 1: {
        QLM_TRY(to, uj::get_u64(j, "to"));
        return ClientMsg::Connect{*to};
    }
    case 2: {
        QLM_TRY(s, uj::get_string(j, "session"));
        return ClientMsg::Accept{std::move(*s)};
    }
    case 3: {
        QLM_TRY(s, uj::get_string(j, "session"));
        return ClientMsg::Decline{std::move(*s)};
    }
    case 4: {
        QLM_TRY(s, uj::get_string(j, "session"));
        QLM_TRY(data, any_value(j, "data"));
        return ClientMsg::Signal{std::move(*s), std::move(*data)};
    }
    default: {
        QLM_TRY(s, uj::get_string(j, "session"));
        return ClientMsg::Bye{std::move(*s)};
    }
    }
}

#undef QLM_TRY

} // namespace

std::string_view tag(const ClientMsg& m) {
    return CLIENT_TAGS[m.msg.index()];
}
std::string_view tag(const ServerMsg& m) {
    return SERVER_TAGS[m.msg.index()];
}

std::string write(const ClientMsg& m) {
    Envelope e(tag(m));
    std::visit(
        Overloaded{
            [&](const ClientMsg::Hello& v) { e.str("device_uuid", v.device_uuid).str("role", v.role); },
            [&](const ClientMsg::Connect& v) { e.u64("to", v.to); },
            [&](const ClientMsg::Accept& v) { e.str("session", v.session); },
            [&](const ClientMsg::Decline& v) { e.str("session", v.session); },
            [&](const ClientMsg::Signal& v) { e.str("session", v.session).value("data", v.data); },
            [&](const ClientMsg::Bye& v) { e.str("session", v.session); },
        },
        m.msg);
    return std::move(e).done();
}

std::string write(const ServerMsg& m) {
    Envelope e(tag(m));
    std::visit(Overloaded{
                   [&](const ServerMsg::Welcome& v) { e.u64("id", v.id).list("iceServers", v.ice_servers); },
                   [&](const ServerMsg::Incoming& v) { e.str("session", v.session).u64("from", v.from); },
                   [&](const ServerMsg::ConnectOk& v) { e.str("session", v.session).u64("to", v.to); },
                   [&](const ServerMsg::Accepted& v) {
                       e.str("session", v.session).list("iceServers", v.ice_servers);
                   },
                   [&](const ServerMsg::Declined& v) { e.str("session", v.session); },
                   [&](const ServerMsg::Signal& v) { e.str("session", v.session).value("data", v.data); },
                   [&](const ServerMsg::PeerGone& v) { e.str("session", v.session); },
                   [&](const ServerMsg::Error& v) { e.str("code", v.code).str("message", v.message); },
               },
               m.msg);
    return std::move(e).done();
}

Result<ServerMsg> read(std::string_view frame) {
    auto opened = open_frame(frame, SERVER_TAGS);
    if (!opened) return std::unexpected(opened.error());
    return read_server_fields(opened->first, opened->second);
}

Result<ClientMsg> read_client(std::string_view frame) {
    auto opened = open_frame(frame, CLIENT_TAGS);
    if (!opened) return std::unexpected(opened.error());
    return read_client_fields(opened->first, opened->second);
}

std::string_view log_excerpt(std::string_view frame) {
    if (frame.size() <= MAX_LOGGED_FRAME) return frame;
    std::size_t cut = MAX_LOGGED_FRAME;
    // Back off over continuation bytes so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(frame[cut]) & 0xC0) == 0x80)
        --cut;
    return frame.substr(0, cut);
}

} // namespace signaling
