#pragma once

#include <filesystem>

#include "args/settings.hpp"

namespace tovu::args {

// Reads the YAML configuration at |path| into a complete Settings: keys the file does not name keep
// their defaults, and the derived fields are left for resolve_settings. Throws StartupError
// "Failed to read config at {}" or "Failed to load config at {}" with the reason as cause.
Settings read_config_file(const std::filesystem::path& path);

}  // namespace tovu::args
