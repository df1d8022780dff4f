#pragma once
// The shape of a peer's session description, checked before the stack sees it. The stack trusts the
// structure of what it is given: an answer whose m-lines do not line up with the offer ends the whole
// process inside it, so anything the two sides could not have negotiated is refused here.

#include <optional>

#include "util/error.hpp"
#include "webrtc/types.hpp"

namespace webrtc {

// Where this side stands in the offer/answer exchange when the peer's description arrives.
struct NegotiationState {
    std::optional<SessionDescription> local; // the last local description set, if any
    bool local_offer_pending = false;        // that local description is an offer not yet answered
    bool sends_media = false;                // this side has a track of its own to send
};

// Succeeds when `remote` may go to the stack in `state`: it parses; its m-lines are video, audio or
// data channels with one unique mid each and at most one direction; one BUNDLE group names only
// those mids in m-line order. Media lines name codecs the stack knows. An offer may not ask a side
// without a track to send anything. An answer matches the pending offer m-line by m-line (count, order,
// kinds, mids) with directions the offer allows; a later offer keeps the m-lines already negotiated.
// Rollbacks are refused (neither side sends them).
Result<> check_remote_description(const NegotiationState& state, const SessionDescription& remote);

// Whether the peer's description sends video to this side (a video m-line that is sendonly or
// sendrecv); false for one that does not parse.
bool sends_video(const SessionDescription& remote);

} // namespace webrtc
