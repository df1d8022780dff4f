#include "foundation/feedback.hpp"

namespace feedback {

nlohmann::json system_info(std::uint64_t device_id, const pcinfo::PcInfo& pc) {
    return nlohmann::json{
        {"app_version", pc.app_version}, {"arch", pc.arch},         {"cpu", pc.cpu}, {"device_id", device_id},
        {"device_type", pc.device_type}, {"hostname", pc.hostname}, {"os", pc.os},   {"ram_mb", pc.ram_mb}};
}

nlohmann::json system_info(std::uint64_t device_id) {
    return system_info(device_id, pcinfo::gather());
}

} // namespace feedback
