#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <array>
#include <string>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/crypto.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using qlm_test::read_text;
using qlm_test::ScratchDir;
using qlm_test::write_text;

namespace {

std::array<unsigned char, 32> hex32(std::string_view hex) {
    std::array<unsigned char, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::string b64_of_hex(std::string_view hex) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return crypto::b64_encode(bytes);
}

// RFC 8032, section 7.1, test 1 (empty message).
constexpr std::string_view RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view RFC_PK = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view RFC_SIG =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
    "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

} // namespace

TEST(DeviceKey, Rfc8032TestVectorOne) {
    auto key = crypto::DeviceKey::from_seed(hex32(RFC_SEED));
    EXPECT_EQ(key.pubkey_b64(), b64_of_hex(RFC_PK));
    EXPECT_EQ(key.pubkey_b64().size(), 44u);
    const std::string sig = key.sign_b64("");
    EXPECT_EQ(sig, b64_of_hex(RFC_SIG));
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(key.sign_b64(""), sig); // deterministic
    EXPECT_TRUE(crypto::verify_b64(key.pubkey_b64(), "", sig));
}

TEST(DeviceKey, VerifyRejectsEverythingButAnExactMatch) {
    auto key = crypto::DeviceKey::from_seed(hex32(RFC_SEED));
    const std::string pk = key.pubkey_b64();
    const std::string msg = "a=fingerprint:sha-256 AB:CD";
    const std::string sig = key.sign_b64(msg);
    ASSERT_TRUE(crypto::verify_b64(pk, msg, sig));

    const std::string pk31 = crypto::b64_encode(std::vector<unsigned char>(31, 7));
    const std::string pk33 = crypto::b64_encode(std::vector<unsigned char>(33, 7));
    std::vector<unsigned char> non_canonical(32, 0xff); // y = 2^255 - 1 >= p
    non_canonical[0] = 0xed;
    non_canonical[31] = 0x7f;
    std::vector<unsigned char> identity(32, 0);
    identity[0] = 1;
    auto sig_bytes = crypto::b64_decode(sig).value();
    auto sig63 = std::vector<unsigned char>(sig_bytes.begin(), sig_bytes.end() - 1);
    auto sig65 = sig_bytes;
    sig65.push_back(0);

    struct Case {
        const char* what;
        std::string pk, msg, sig;
    };
    const Case cases[] = {
        {"unpadded key", pk.substr(0, pk.size() - 1), msg, sig},
        {"key with a line break", pk.substr(0, 20) + "\n" + pk.substr(20), msg, sig},
        {"signature with a line break", pk, msg, sig.substr(0, 40) + "\n" + sig.substr(40)},
        {"key with a blank", " " + pk, msg, sig},
        {"extra padding", pk + "=", msg, sig},
        {"31-byte key", pk31, msg, sig},
        {"33-byte key", pk33, msg, sig},
        {"63-byte signature", pk, msg, crypto::b64_encode(sig63)},
        {"65-byte signature", pk, msg, crypto::b64_encode(sig65)},
        {"non-canonical point", crypto::b64_encode(non_canonical), msg, sig},
        {"small-order point", crypto::b64_encode(identity), msg, sig},
        {"other message", pk, msg + " ", sig},
        {"empty signature", pk, msg, ""},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(crypto::verify_b64(c.pk, c.msg, c.sig)) << c.what;
}

TEST(Base64, StrictDecoding) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"QUJDRA==", true}, {"QUJD", true},     {"", true},           {"AAA", false},
        {"QUJDRA", false},  {"QUJDRA=", false}, {"QUJDRA===", false}, {"AAB=", false},
        {"AB==", false},    {"QU JD", false},   {"QUJD\n", false},    {"QUJD-_==", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crypto::b64_decode(c.text).has_value(), c.ok) << c.text;
}

class KeyFile : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path file() const { return dir / "device.key"; }
};

TEST_F(KeyFile, A32ByteFileIsTheKeyAndStaysUntouched) {
    const std::string seed(32, '\x42');
    write_text(file(), seed);
    auto a = crypto::DeviceKey::load_or_create_in(dir.path()).value();
    auto b = crypto::DeviceKey::load_or_create_in(dir.path()).value();
    EXPECT_EQ(a.pubkey_b64(), b.pubkey_b64());
    std::array<unsigned char, 32> raw{};
    raw.fill(0x42);
    EXPECT_EQ(a.pubkey_b64(), crypto::DeviceKey::from_seed(raw).pubkey_b64());
    EXPECT_EQ(read_text(file()), seed);
}

TEST_F(KeyFile, WrongLengthsAreReplacedByANewPrivateSeed) {
    for (std::size_t len : {0u, 31u, 33u}) {
        const std::string old(len, '\x42');
        write_text(file(), old);
        std::array<unsigned char, 32> raw{};
        raw.fill(0x42);
        const auto from_prefix = crypto::DeviceKey::from_seed(raw).pubkey_b64();
        auto k = crypto::DeviceKey::load_or_create_in(dir.path()).value();
        const std::string now = read_text(file());
        ASSERT_EQ(now.size(), 32u) << len;
        EXPECT_NE(now, std::string(32, '\x42')) << len;
        EXPECT_NE(k.pubkey_b64(), from_prefix) << len;
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << len;
        // The stored seed is the key that was returned.
        EXPECT_EQ(crypto::DeviceKey::load_or_create_in(dir.path())->pubkey_b64(), k.pubkey_b64());
    }
    // The key and each damaged file, no temporary file; no earlier damaged file was replaced.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(read_text(dir / "device.key.bad"), "");
    EXPECT_EQ(read_text(dir / "device.key.bad.1"), std::string(31, '\x42'));
    EXPECT_EQ(read_text(dir / "device.key.bad.2"), std::string(33, '\x42'));
}

TEST_F(KeyFile, ADamagedKeyIsKeptAsideWithAWarningOnce) {
    const std::string tail = "controllers that pinned the old key will refuse this host until they forget it";
    qlm_test::LogCapture log("quillmaren::crypto");
    write_text(file(), "short");
    auto k = crypto::DeviceKey::load_or_create_in(dir.path());
    ASSERT_TRUE(k);
    EXPECT_TRUE(log.has("warning device key " + file().string() + " holds 5 bytes instead of 32 (kept as " +
                        file().string() + ".bad): a new key replaces it; " + tail))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(read_text(dir / "device.key.bad"), "short");
    // The new key is stored: the next start uses it and says nothing.
    auto again = crypto::DeviceKey::load_or_create_in(dir.path());
    EXPECT_EQ(again->pubkey_b64(), k->pubkey_b64());
    EXPECT_EQ(log.lines().size(), 1u);
}

// A damaged key whose replacement cannot be written stays where it is: nothing is moved aside for a
// key that never reached the disk. Here the write fails for the file-size limit of 0.
TEST_F(KeyFile, ADamagedKeyStaysInPlaceWhenItsReplacementCannotBeWritten) {
    write_text(file(), "short");
    // In a child, so the limit and the signal disposition stay there.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit none{};
        ::getrlimit(RLIMIT_FSIZE, &none);
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::_exit(crypto::DeviceKey::load_or_create_in(dir.path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the key is used all the same";
    EXPECT_EQ(read_text(file()), "short");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no damaged copy and no temporary file";
}

TEST_F(KeyFile, NewKeyIsCreatedPrivateEvenWithAPermissiveUmask) {
    mode_t old = ::umask(0);
    auto k = crypto::DeviceKey::load_or_create_in(dir.path());
    ::umask(old);
    ASSERT_TRUE(k);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyFile, ASymlinkIsNeitherReadNorWrittenThrough) {
    const fs::path elsewhere = dir / "planted";
    write_text(elsewhere, std::string(32, '\x11'));
    fs::create_symlink(elsewhere, file());
    std::array<unsigned char, 32> planted{};
    planted.fill(0x11);
    auto k = crypto::DeviceKey::load_or_create_in(dir.path()).value();
    EXPECT_NE(k.pubkey_b64(), crypto::DeviceKey::from_seed(planted).pubkey_b64());
    EXPECT_EQ(read_text(elsewhere), std::string(32, '\x11'));
    EXPECT_FALSE(fs::is_symlink(file()));
}

TEST_F(KeyFile, AKeyThatCannotBeStoredStaysTheSameForTheProcess) {
    // A regular file where the folder should be: nothing can be written below it.
    const fs::path blocked = dir / "blocked";
    write_text(blocked, "x");
    auto a = crypto::DeviceKey::load_or_create_in(blocked).value();
    auto b = crypto::DeviceKey::load_or_create_in(blocked).value();
    EXPECT_EQ(a.pubkey_b64(), b.pubkey_b64());
    EXPECT_EQ(a.sign_b64("m"), b.sign_b64("m"));
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

TEST(SdpFingerprint, FirstTrimmedLineWithThePrefix) {
    struct Case {
        std::string sdp;
        std::optional<std::string> want;
    };
    const std::string fp = "a=fingerprint:sha-256 AB:CD:EF";
    const Case cases[] = {
        {"v=0\r\n" + fp + "\r\nm=video\r\n", fp},
        {"v=0\n" + fp + "\na=fingerprint:sha-256 00:11\n", fp},
        {"v=0\n   \t" + fp + "  \n", fp},
        {"v=0\na=fingerprint:\n", std::string("a=fingerprint:")},
        {"v=0\nA=fingerprint:sha-256 AB\n", std::nullopt},
        {"v=0\r\ns=-\r\n", std::nullopt},
        {"", std::nullopt},
        {"v=0\n\xC2\xA0" + fp + "\xC2\xA0\n", fp},
        {"v=0\n\xE3\x80\x80" + fp + "\xE2\x80\xA8", fp},
        {"v=0\nx a=fingerprint:sha-256 AB\n", std::nullopt},
        {fp, fp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crypto::sdp_fingerprint(c.sdp), c.want) << c.sdp;
}
