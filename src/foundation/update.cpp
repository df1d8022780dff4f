#include "foundation/update.hpp"

namespace update {

// The update server client arrives with the installer; until then there is never an update.
std::optional<UpdateInfo> check_blocking() { return std::nullopt; }

void install(std::string, std::string) {}

} // namespace update
