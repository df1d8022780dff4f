// What the update reaches outside the process: the HTTPS fetch, the programs it starts, the exit.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include "foundation/update_pipeline.hpp"
#include "util/log.hpp"

extern char** environ;

namespace update {
namespace {

struct Receiving {
    const Sink& sink;
    std::uint64_t cap;
    std::uint64_t seen = 0;
    bool over = false;
    std::optional<util::Error> refused; // what the sink said when it stopped the transfer
};

// Any count other than the piece's size makes curl end the transfer with a write error.
std::size_t receive(char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Receiving*>(user);
    const std::size_t len = size * n;
    if (len > r->cap - r->seen) {
        r->over = true;
        return 0;
    }
    r->seen += len;
    if (auto taken = r->sink(std::string_view(data, len)); !taken) {
        r->refused = std::move(taken.error());
        return 0;
    }
    return len;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

Result<Fetched> fetch_https(const std::string& url, std::chrono::seconds timeout, std::uint64_t cap,
                            const Sink& sink) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) return util::fail("error sending request for url ({}): cannot create a request", url);
    Fetched out;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    // HTTPS only, for every hop of a redirect as well.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
    // An announced length over the cap is refused before the body; one that is not announced is counted.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    Receiving receiving{sink, cap, 0, false, std::nullopt};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiving);
    const CURLcode rc = curl_easy_perform(h);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    out.url = effective ? effective : url;
    curl_easy_cleanup(h);
    if (rc == CURLE_FILESIZE_EXCEEDED || receiving.over)
        return util::fail("error reading body of url ({}): larger than {} bytes", url, cap);
    if (receiving.refused) return std::unexpected(std::move(*receiving.refused));
    if (rc != CURLE_OK)
        return util::fail("error sending request for url ({}): {}", url,
                          *errbuf ? errbuf : curl_easy_strerror(rc));
    return out;
}

bool start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    auto args = c_argv(argv);
    // Everything the children need is ready before the fork: after it only async-signal-safe calls.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// $1 the status file, the rest the installer's argv. fd 3 is our end of the hand-over: "s" tells the
// caller the program was found, and reading on until the caller's end closes waits for its process to
// end. The shell then stays as the installer's parent until it ends.
constexpr const char* INSTALLER_RUNNER = R"(status=$1; shift
command -v "$1" >/dev/null 2>&1 || exit 127
printf s >&3
cat <&3 >/dev/null
exec 3<&-
"$@"
printf '%s\n' "$?" >"$status.new" && mv -f "$status.new" "$status"
)";

} // namespace

bool start_installer(const std::vector<std::string>& argv, const std::filesystem::path& status) {
    if (argv.empty()) return false;
    std::vector<std::string> all = {"sh", "-c", INSTALLER_RUNNER, "sh", status.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    auto args = c_argv(all);
    const std::string log = (status.parent_path() / INSTALLER_LOG_NAME).string();
    int hand[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hand) != 0) return false;
    // Everything the children need is ready before the fork: after it only async-signal-safe calls.
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(hand[0]);
        ::close(hand[1]);
        return false;
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // Moved above the standard numbers first, so that no dup2 below overwrites what a later one needs.
        const int hand_fd = ::fcntl(hand[1], F_DUPFD, 10);
        const int null = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (out < 0) out = ::open("/dev/null", O_WRONLY);
        if (hand_fd < 0 || null < 0 || out < 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(hand_fd, 3);
        ::close_range(4, ~0U, 0);
        ::execve("/bin/sh", args.data(), environ);
        ::_exit(127);
    }
    ::close(hand[1]);
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(hand[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && c == 's')
        return true; // hand[0] stays open until this process ends: that lets the installer go
    ::close(hand[0]);
    return false;
}

void exit_for_installer() {
    // Each log line is written out as it is logged; flushing covers any sink that buffers.
    util::logger("quillmaren::update")->flush();
    std::_Exit(0);
}

} // namespace update
