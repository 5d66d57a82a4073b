#pragma once

// Precompiled once for every target: the heavy third-party headers and the standard library
// pieces nearly every file uses.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
