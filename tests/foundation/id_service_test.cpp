// The client and the `id` command against our rendezvous server, plain and over TLS.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto.hpp"
#include "foundation/idclient.hpp"
#include "support/rendezvous.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a program with extra environment entries ("NAME=value"); its output is kept in files, and the
// wait is bounded.
Outcome run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_extra,
            const fs::path& scratch) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool overridden = false;
        for (const auto& x : env_extra)
            if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
        if (!overridden) env.push_back(kv);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp, argv;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv_in;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Outcome r;
    if (rc != 0) return r;
    int status = 0;
    for (int i = 0; i < 6000; ++i) { // 60 s
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (i == 5999) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        usleep(10000);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qlm-idsvc-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The application's `id` command as a simulated PC whose folders live in the scratch directory.
    Outcome app_id(const std::string& api_base, bool reset) {
        std::vector<std::string> args = {QLM_BINARY_DIR "/quillmaren", "id"};
        if (reset) args.push_back("--reset");
        return run(args,
                   {"QLM_API_BASE=" + api_base, "ProgramData=" + (dir_ / "pd").string(),
                    "APPDATA=" + (dir_ / "ad").string(), "HOME=" + (dir_ / "home").string(), "QLM_LOG=off"},
                   dir_);
    }
    fs::path dir_;
};

std::uint64_t parse_id(const std::string& out) {
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find_first_not_of("0123456789\n"), std::string::npos) << out;
    return std::stoull(out);
}

TEST_F(Scratch, IdCommandRegistersKeepsAndResetsTheId) {
    testsupport::Rendezvous server;
    Outcome first = app_id(server.api_base(), false);
    ASSERT_EQ(first.code, 0) << first.err;
    std::uint64_t id = parse_id(first.out);
    Outcome second = app_id(server.api_base(), false);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);

    Outcome reset = app_id(server.api_base(), true);
    ASSERT_EQ(reset.code, 0) << reset.err;
    std::uint64_t fresh = parse_id(reset.out);
    EXPECT_NE(fresh, id);

    auto key = crypto::DeviceKey::load_or_create_in(dir_ / "pd" / "quillmaren");
    ASSERT_TRUE(key);
    boost::asio::thread_pool pool(1);
    idclient::IdClient probe(config::Config{server.api_base(), "", "probe", key->pubkey_b64()}, pool);
    auto found = probe.lookup_pubkey_blocking(fresh);
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(*found, key->pubkey_b64());
    EXPECT_EQ(probe.lookup_pubkey_blocking(id).value_or("x"), std::nullopt);
}

// A PC that lost its device.id but kept its device.key starts with its old ID; the key's proof is what
// gets it back. A key that another registered PC holds stays that PC's, and the refusal says so.
TEST_F(Scratch, APcThatLostItsDeviceIdButKeptItsKeyKeepsItsId) {
    testsupport::Rendezvous server;
    Outcome first = app_id(server.api_base(), false);
    ASSERT_EQ(first.code, 0) << first.err;
    const fs::path data = dir_ / "pd" / "quillmaren";
    ASSERT_TRUE(fs::exists(data / "device.id"));
    const std::string old_uuid = slurp(data / "device.id");
    fs::remove(data / "device.id");
    Outcome again = app_id(server.api_base(), false);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_NE(slurp(data / "device.id"), old_uuid) << "a new UUID, the old ID";

    // Another PC (registered, with an ID of its own) that copied this one's key.
    const fs::path other = dir_ / "other";
    fs::create_directories(other / "home");
    auto other_id =
        run({QLM_BINARY_DIR "/quillmaren", "id"},
            {"QLM_API_BASE=" + server.api_base(), "ProgramData=" + (other / "pd").string(),
             "APPDATA=" + (other / "ad").string(), "HOME=" + (other / "home").string(), "QLM_LOG=off"},
            other);
    ASSERT_EQ(other_id.code, 0) << other_id.err;
    fs::copy_file(data / "device.key", other / "pd" / "quillmaren" / "device.key",
                  fs::copy_options::overwrite_existing);
    Outcome copied =
        run({QLM_BINARY_DIR "/quillmaren", "id"},
            {"QLM_API_BASE=" + server.api_base(), "ProgramData=" + (other / "pd").string(),
             "APPDATA=" + (other / "ad").string(), "HOME=" + (other / "home").string(), "QLM_LOG=off"},
            other);
    EXPECT_EQ(copied.code, 1);
    EXPECT_EQ(copied.out, "");
    EXPECT_NE(copied.err.find("HTTP status 409 for url ("), std::string::npos) << copied.err;
    EXPECT_NE(copied.err.find("/api/register): this public key belongs to another device"), std::string::npos)
        << copied.err;
    Outcome still = app_id(server.api_base(), false);
    EXPECT_EQ(still.out, first.out);
}

TEST_F(Scratch, IdCommandReportsAnUnreachableService) {
    std::string base;
    {
        testsupport::Rendezvous gone; // a port that was just free again
        base = gone.api_base();
    }
    Outcome r = app_id(base, false);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: register request failed")) << r.err;
    EXPECT_NE(r.err.find("/api/register"), std::string::npos) << r.err;
}

// A throw-away CA and a server certificate for 127.0.0.1, made with the openssl command line.
bool make_pki(const fs::path& d) {
    std::string cmd =
        "cd '" + d.string() +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qlm-test-ca "
        "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST_F(Scratch, TlsServiceIsTrustedOnlyThroughTheGivenRoots) {
    ASSERT_TRUE(make_pki(dir_));
    testsupport::RendezvousOptions o;
    o.tls_cert = (dir_ / "server.pem").string();
    o.tls_key = (dir_ / "server.key").string();
    testsupport::Rendezvous server(o);
    ASSERT_TRUE(server.api_base().starts_with("https://"));

    boost::asio::thread_pool pool(1);
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    idclient::IdClient c(config::Config{server.api_base(), "", "tls-device", key}, pool);

    const char* saved = std::getenv("SSL_CERT_FILE");
    std::string saved_value = saved ? saved : "";
    unsetenv("SSL_CERT_FILE");
    auto untrusted = c.register_device_blocking();
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    auto trusted = c.register_device_blocking();
    auto looked = c.lookup_pubkey_blocking(trusted.value_or(0));
    if (saved)
        setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");

    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "register request failed");
    ASSERT_TRUE(trusted) << trusted.error().chain();
    ASSERT_TRUE(looked) << looked.error().chain();
    EXPECT_EQ(*looked, key);

    // The application's own command over TLS, with the test CA trusted the same way.
    Outcome r = run({QLM_BINARY_DIR "/quillmaren", "id"},
                    {"QLM_API_BASE=" + server.api_base(), "SSL_CERT_FILE=" + (dir_ / "ca.pem").string(),
                     "ProgramData=" + (dir_ / "pd").string(), "APPDATA=" + (dir_ / "ad").string(),
                     "HOME=" + (dir_ / "home").string(), "QLM_LOG=off"},
                    dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    parse_id(r.out);
}

} // namespace
