#include "support/stun_responder.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace e2e {

namespace {

constexpr std::uint32_t MAGIC = 0x2112A442;

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
void set_length(std::vector<std::uint8_t>& b, std::size_t attrs) {
    b[2] = static_cast<std::uint8_t>(attrs >> 8);
    b[3] = static_cast<std::uint8_t>(attrs);
}

// A Binding success response to `req` (RFC 5389): the mapped address, then the integrity and the
// fingerprint that an ICE agent checks.
std::vector<std::uint8_t> binding_success(const std::uint8_t* req, const sockaddr_in& from,
                                          const std::string& password) {
    std::vector<std::uint8_t> b;
    put16(b, 0x0101);
    put16(b, 0);
    b.insert(b.end(), req + 4, req + 20); // magic cookie and transaction
    put16(b, 0x0020);                     // XOR-MAPPED-ADDRESS
    put16(b, 8);
    put16(b, 0x0001);
    put16(b, static_cast<std::uint16_t>(ntohs(from.sin_port) ^ (MAGIC >> 16)));
    put32(b, ntohl(from.sin_addr.s_addr) ^ MAGIC);
    set_length(b, b.size() - 20 + 24);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), b.data(), b.size(), mac.data(),
         &mac_len);
    put16(b, 0x0008); // MESSAGE-INTEGRITY
    put16(b, 20);
    b.insert(b.end(), mac.begin(), mac.begin() + 20);
    set_length(b, b.size() - 20 + 8);
    const std::uint32_t fp = crc32(b.data(), b.size()) ^ 0x5354554e;
    put16(b, 0x8028); // FINGERPRINT
    put16(b, 4);
    put32(b, fp);
    return b;
}

} // namespace

StunResponder::StunResponder(const std::string& address, std::string password)
    : address_(address), password_(std::move(password)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

StunResponder::~StunResponder() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string StunResponder::candidate() const {
    return "candidate:1 1 UDP 2130706431 " + address_ + " " + std::to_string(port_) + " typ host";
}

std::size_t StunResponder::checkers() const {
    std::lock_guard lk(mu_);
    return checkers_.size();
}

void StunResponder::run() {
    std::array<std::uint8_t, 2048> buf{};
    while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Binding requests only; DTLS and everything else goes unanswered.
        if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
        std::uint32_t magic = 0;
        std::memcpy(&magic, buf.data() + 4, 4);
        if (ntohl(magic) != MAGIC) continue;
        const auto reply = binding_success(buf.data(), from, password_);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::lock_guard lk(mu_);
        checkers_.insert(std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
    }
}

} // namespace e2e
