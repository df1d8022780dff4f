#pragma once
// DTLS fingerprints: the a=fingerprint lines of an SDP and the digest of the certificate a peer
// actually presented. The stack compares neither, so the connection does it itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace webrtc {

struct Fingerprint {
    std::string algorithm; // lower case: "sha-256"
    std::string hex;       // upper case, colon separated
    bool operator==(const Fingerprint&) const = default;
};

// Every trimmed line of the SDP that starts with "a=fingerprint:", in order.
std::vector<std::string> fingerprint_lines(std::string_view sdp);

// "a=fingerprint:sha-256 ab:CD:..." -> normalised value; nullopt when malformed.
std::optional<Fingerprint> parse_fingerprint_line(std::string_view line);

// The one fingerprint a description commits to: nullopt when it has none, an error when a line is
// malformed or the lines differ (only the first is signed, so a second one must not say otherwise).
Result<std::optional<Fingerprint>> description_fingerprint(std::string_view sdp);

// Digest of the first certificate of a PEM text, with the algorithm the SDP names.
Result<Fingerprint> certificate_fingerprint(std::string_view pem, std::string_view algorithm);

} // namespace webrtc
