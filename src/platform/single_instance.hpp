#pragma once
// One desktop copy per PC: the copy that runs holds an exclusive lock on a file in the data folder
// for as long as it lives (the kernel lets go when it ends, however it ends); a second copy finds the
// lock held and leaves, so two copies never register the same device and throw each other off.

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace platform::single_instance {

inline constexpr std::string_view LOCK_NAME = "instance.lock";

// The lock, held until it is released.
class Claim {
public:
    explicit Claim(int fd) : fd_(fd) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

private:
    int fd_ = -1;
};

// The lock of `folder`, or nullopt when another process holds it. An error (the file cannot be made)
// leaves the question open; the caller then runs rather than refuse to start.
Result<std::optional<Claim>> claim(const std::filesystem::path& folder);

// Whether a process holds the lock of `folder` now, as the kernel's lock table shows, without taking
// it: a probe that took it even for a moment could turn away a copy starting then. False when the
// table does not tell.
bool held(const std::filesystem::path& folder);

} // namespace platform::single_instance
