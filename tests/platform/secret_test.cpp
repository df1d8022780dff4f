// Protection at rest: round trip, tampering, the key file's life.
#include "support/settings_fixture.hpp"

#include <thread>
#include <vector>

#include "platform/secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace secret = platform::secret;

class Secret : public qlm_test::ScratchPc {
protected:
    void SetUp() override {
        ScratchPc::SetUp();
        fs::create_directories(data_dir());
    }
};

TEST_F(Secret, RoundTripAndTampering) {
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(secret::unprotect(std::vector<unsigned char>(64, 1), data_dir()), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file())) << "unprotect never creates a key";

    for (std::string plain :
         {std::string(""), std::string("s3cret"), std::string(1000, 'p'), std::string("\0x", 2)}) {
        auto blob = secret::protect(plain, data_dir());
        ASSERT_TRUE(blob) << blob.error().chain();
        EXPECT_EQ(blob->size(), 24 + 16 + plain.size());
        EXPECT_EQ(secret::unprotect(*blob, data_dir()), plain);

        // Any flipped bit, in the nonce, the MAC or the text, makes it unreadable.
        for (std::size_t i = 0; i < blob->size(); i += 7) {
            auto bad = *blob;
            bad[i] ^= 0x01;
            EXPECT_EQ(secret::unprotect(bad, data_dir()), std::nullopt) << "byte " << i;
        }
        auto shorter = *blob;
        shorter.pop_back();
        EXPECT_EQ(secret::unprotect(shorter, data_dir()), std::nullopt);
    }
    EXPECT_EQ(secret::unprotect({}, data_dir()), std::nullopt);
}

TEST_F(Secret, KeyIsCreatedOnceAndBindsToItsFolder) {
    auto blob = secret::protect("s3cret", data_dir());
    ASSERT_TRUE(blob);
    const auto key = read(key_file());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);

    ASSERT_TRUE(secret::protect("again", data_dir()));
    EXPECT_EQ(read(key_file()), key) << "an existing key is kept";

    // Another folder has another key.
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    EXPECT_EQ(secret::unprotect(*blob, other), std::nullopt);
    ASSERT_TRUE(secret::protect("x", other));
    EXPECT_NE(read(other / "settings.key"), key);
    EXPECT_EQ(secret::unprotect(*blob, other), std::nullopt);

    // A key of the wrong length is no key.
    write(key_file(), key->substr(0, 31));
    EXPECT_EQ(secret::unprotect(*blob, data_dir()), std::nullopt);
    write(key_file(), *key + "x");
    EXPECT_EQ(secret::unprotect(*blob, data_dir()), std::nullopt);
    write(key_file(), *key);
    EXPECT_EQ(secret::unprotect(*blob, data_dir()), "s3cret");
}

TEST_F(Secret, ConcurrentFirstUseAgreesOnOneKey) {
    // Every writer racing to create the key must end up using the one that stays on disk.
    std::vector<std::vector<unsigned char>> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&, i] {
            auto b = secret::protect("p" + std::to_string(i), data_dir());
            if (b) blobs[i] = std::move(*b);
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < blobs.size(); ++i)
        EXPECT_EQ(secret::unprotect(blobs[i], data_dir()), "p" + std::to_string(i));
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_EQ(e.path().filename(), "settings.key") << "left behind: " << e.path();
}

TEST_F(Secret, FolderThatCannotHoldAKeyIsAnError) {
    auto r = secret::protect("s3cret", root_ / "missing" / "dir");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("settings key"), std::string::npos);
    EXPECT_EQ(r.error().chain().find("s3cret"), std::string::npos);
}

} // namespace
