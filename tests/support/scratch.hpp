#pragma once
// A scratch folder per test, an environment that is put back afterwards, and programs started with
// a changed one.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace qlm_test {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qlm-test.XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made != nullptr) path_ = made;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Sets and unsets variables for one test and restores the old values when it ends.
class EnvGuard {
public:
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// This process's environment changed by `changes` (an empty value unsets), as NAME=value entries.
inline std::vector<std::string>
changed_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!changes.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
    }
    for (const auto& [k, v] : changes)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The NULL-terminated array exec and spawn take; it points into `words`, which must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` (looked up on PATH) with this environment changed by `changes`, its standard output
// and error to the file `out`; -1 when it cannot start.
inline pid_t spawn_to_file(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& changes,
                           const std::filesystem::path& out) {
    std::vector<std::string> words = argv;
    std::vector<char*> args = c_strings(words);
    std::vector<std::string> envs = changed_environment(changes);
    std::vector<char*> envp = c_strings(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (args[0] == nullptr || posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

} // namespace qlm_test
