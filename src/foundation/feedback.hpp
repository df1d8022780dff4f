#pragma once
// The system-information record attached to feedback and diagnostics submissions.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/pcinfo.hpp"

namespace feedback {

// One feedback submission as the settings view hands it to its thread: texts already trimmed.
struct Feedback {
    std::string category, subject, message;
    nlohmann::json system_info;
};

// Eight keys in sorted order: app_version, arch, cpu, device_id, device_type, hostname, os, ram_mb;
// "os" is the OS name, not the family. Gathers a fresh description.
nlohmann::json system_info(std::uint64_t device_id);
nlohmann::json system_info(std::uint64_t device_id, const pcinfo::PcInfo& pc);

} // namespace feedback
