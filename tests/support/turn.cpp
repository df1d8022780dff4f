#include "support/turn.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/orphans.hpp"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace

TurnServer::TurnServer(std::string user, std::string pass)
    : user_(std::move(user)), pass_(std::move(pass)), port_(free_udp_port()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-turn.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const std::string out = log_file().string();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--verbose",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=40000",
                                     "--max-port=40100",
                                     "--lt-cred-mech",
                                     "--user=" + user_ + ":" + pass_,
                                     "--realm=quillmaren.test",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--userdb=" + (dir_ / "turndb").string(),
                                     "--pidfile=" + (dir_ / "pid").string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testsupport::kill_children_when_dying();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    for (auto until = Clock::now() + 10s; !ready_ && Clock::now() < until;) {
        ready_ = log().find("Total General servers") != std::string::npos;
        if (!ready_) std::this_thread::sleep_for(50ms);
    }
}

TurnServer::~TurnServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        pid_t r = 0;
        for (int i = 0; i < 100 && (r = ::waitpid(pid_, &st, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TurnServer::ice_servers_json() const {
    nlohmann::json server = {{"urls", {"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"}},
                             {"username", user_},
                             {"credential", pass_}};
    return nlohmann::json::array({server}).dump();
}

std::string TurnServer::log() const {
    std::ifstream in(log_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace testsupport
