#include "webrtc/sdp_check.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gst/sdp/sdp.h>

namespace webrtc {

namespace {

// Far more than the two the peers use; bounds the work one description can cause.
constexpr std::size_t MAX_MLINES = 16;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct MLine {
    std::string kind; // "video", "audio", "application"
    std::string mid;
    Direction direction = Direction::SendRecv;
};

struct Shape {
    std::vector<MLine> mlines;
};

struct SdpMessage {
    GstSDPMessage* msg = nullptr;
    ~SdpMessage() {
        if (msg) gst_sdp_message_free(msg);
    }
};

std::optional<Direction> direction_of(std::string_view key) {
    if (key == "sendrecv") return Direction::SendRecv;
    if (key == "sendonly") return Direction::SendOnly;
    if (key == "recvonly") return Direction::RecvOnly;
    if (key == "inactive") return Direction::Inactive;
    return std::nullopt;
}

const char* name_of(Direction d) {
    switch (d) {
    case Direction::SendRecv:
        return "sendrecv";
    case Direction::SendOnly:
        return "sendonly";
    case Direction::RecvOnly:
        return "recvonly";
    case Direction::Inactive:
        return "inactive";
    }
    return "sendrecv";
}

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Every payload type must name a codec the stack can build caps for: a media line it cannot turn into
// a stream leaves the stack without one where it expects it.
Result<> check_formats(const GstSDPMedia* m, std::size_t index) {
    const guint n = gst_sdp_media_formats_len(m);
    if (n == 0) return util::fail("m-line {} offers no payload type", index);
    for (guint i = 0; i < n; ++i) {
        const std::string_view f(gst_sdp_media_get_format(m, i));
        int pt = 0;
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
        if (ec != std::errc() || end != f.data() + f.size() || pt < 0 || pt > 127)
            return util::fail("m-line {} has a payload type that is not one", index);
        GstCaps* caps = gst_sdp_media_get_caps_from_media(m, pt);
        if (!caps) return util::fail("m-line {} names payload type {} without a codec", index, pt);
        gst_caps_unref(caps);
    }
    return {};
}

Result<MLine> read_mline(const GstSDPMedia* m, std::size_t index) {
    MLine line;
    const char* kind = gst_sdp_media_get_media(m);
    line.kind = kind ? kind : "";
    const char* proto_c = gst_sdp_media_get_proto(m);
    const std::string proto = proto_c ? proto_c : "";
    if (line.kind == "application") {
        if (proto.find("SCTP") == std::string::npos || gst_sdp_media_formats_len(m) != 1 ||
            std::string_view(gst_sdp_media_get_format(m, 0)) != "webrtc-datachannel")
            return util::fail("m-line {} is not a data-channel line", index);
    } else if (line.kind == "video" || line.kind == "audio") {
        if (proto.find("RTP") == std::string::npos) return util::fail("m-line {} is not an RTP line", index);
        if (auto r = check_formats(m, index); !r) return std::unexpected(r.error());
    } else {
        return util::fail("m-line {} has the unknown media \"{}\"", index, line.kind.substr(0, 32));
    }
    int mids = 0, directions = 0;
    for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
        if (!a || !a->key) continue;
        std::string_view key(a->key);
        if (key == "mid") {
            ++mids;
            line.mid = a->value ? a->value : "";
        } else if (auto d = direction_of(key)) {
            ++directions;
            line.direction = *d;
        }
    }
    if (mids != 1 || line.mid.empty() || line.mid.find_first_of(" \t") != std::string::npos)
        return util::fail("m-line {} needs exactly one mid", index);
    if (directions > 1) return util::fail("m-line {} has more than one direction", index);
    if (line.kind == "application" && line.direction != Direction::SendRecv)
        return util::fail("the data-channel line has the direction {}", name_of(line.direction));
    return line;
}

Result<Shape> read_shape(const std::string& sdp) {
    SdpMessage parsed;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &parsed.msg) != GST_SDP_OK || !parsed.msg)
        return util::fail("unparsable session description");
    const GstSDPMessage* msg = parsed.msg;
    const guint n = gst_sdp_message_medias_len(msg);
    if (n == 0) return util::fail("the description has no m-line");
    if (n > MAX_MLINES) return util::fail("the description has {} m-lines", n);
    Shape shape;
    std::set<std::string> mids;
    for (guint i = 0; i < n; ++i) {
        auto line = read_mline(gst_sdp_message_get_media(msg, i), i);
        if (!line) return std::unexpected(line.error());
        if (!mids.insert(line->mid).second) return util::fail("the mid of m-line {} is used twice", i);
        shape.mlines.push_back(std::move(*line));
    }
    // Every candidate is signalled for m-line 0, which only holds when all m-lines share one transport.
    int bundles = 0;
    for (guint i = 0; i < gst_sdp_message_attributes_len(msg); ++i) {
        const GstSDPAttribute* a = gst_sdp_message_get_attribute(msg, i);
        if (!a || !a->key || std::string_view(a->key) != "group") continue;
        auto w = words(a->value);
        if (w.empty() || w.front() != "BUNDLE") continue;
        if (++bundles > 1) return util::fail("the description has more than one BUNDLE group");
        // The stack takes the group's first mid for the first m-line's transport: any other order
        // leaves it looking for a stream that does not exist.
        if (w.size() - 1 != shape.mlines.size())
            return util::fail("the BUNDLE group does not name every m-line");
        for (std::size_t k = 0; k < shape.mlines.size(); ++k)
            if (w[k + 1] != shape.mlines[k].mid) return util::fail("the BUNDLE group is not in m-line order");
    }
    if (bundles == 0) return util::fail("the description has no BUNDLE group");
    return shape;
}

// What an answer may say to an m-line offered with `offered`.
bool answer_direction_fits(Direction offered, Direction answered) {
    switch (offered) {
    case Direction::SendRecv:
        return true;
    case Direction::SendOnly:
        return answered == Direction::RecvOnly || answered == Direction::Inactive;
    case Direction::RecvOnly:
        return answered == Direction::SendOnly || answered == Direction::Inactive;
    case Direction::Inactive:
        return answered == Direction::Inactive;
    }
    return false;
}

Result<> same_mlines(const Shape& earlier, const Shape& now, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = earlier.mlines[i];
        const auto& b = now.mlines[i];
        if (a.kind != b.kind) return util::fail("m-line {} is {} where {} was negotiated", i, b.kind, a.kind);
        if (a.mid != b.mid) return util::fail("m-line {} changed its mid", i);
    }
    return {};
}

} // namespace

Result<> check_remote_description(const NegotiationState& state, const SessionDescription& remote) {
    if (remote.type == SdpType::Rollback) return util::fail("a rollback is not accepted");
    auto shape = read_shape(remote.sdp);
    if (!shape) return std::unexpected(shape.error());
    const bool answer = remote.type == SdpType::Answer || remote.type == SdpType::Pranswer;
    if (answer) {
        if (!state.local_offer_pending || !state.local)
            return util::fail("an answer without an offer of ours");
        auto offer = read_shape(state.local->sdp);
        if (!offer) return util::fail("our own offer is unreadable: {}", offer.error().message());
        if (offer->mlines.size() != shape->mlines.size())
            return util::fail("the answer has {} m-lines for the offer's {}", shape->mlines.size(),
                              offer->mlines.size());
        if (auto r = same_mlines(*offer, *shape, offer->mlines.size()); !r) return r;
        for (std::size_t i = 0; i < offer->mlines.size(); ++i)
            if (!answer_direction_fits(offer->mlines[i].direction, shape->mlines[i].direction))
                return util::fail("m-line {} answers {} to {}", i, name_of(shape->mlines[i].direction),
                                  name_of(offer->mlines[i].direction));
        return {};
    }
    if (state.local_offer_pending) return util::fail("an offer crossed our own");
    // The stack answers such a line with a send path that has nothing behind it.
    if (!state.sends_media)
        for (std::size_t i = 0; i < shape->mlines.size(); ++i) {
            const auto& l = shape->mlines[i];
            if (l.kind != "application" && l.direction != Direction::SendOnly &&
                l.direction != Direction::Inactive)
                return util::fail("m-line {} asks for media this side does not send ({})", i,
                                  name_of(l.direction));
        }
    if (state.local) {
        auto earlier = read_shape(state.local->sdp);
        if (!earlier) return util::fail("our own description is unreadable: {}", earlier.error().message());
        if (shape->mlines.size() < earlier->mlines.size())
            return util::fail("the offer drops negotiated m-lines");
        if (auto r = same_mlines(*earlier, *shape, earlier->mlines.size()); !r) return r;
    }
    return {};
}

bool sends_video(const SessionDescription& remote) {
    auto shape = read_shape(remote.sdp);
    if (!shape) return false;
    return std::any_of(shape->mlines.begin(), shape->mlines.end(), [](const MLine& l) {
        return l.kind == "video" &&
               (l.direction == Direction::SendOnly || l.direction == Direction::SendRecv);
    });
}

} // namespace webrtc
