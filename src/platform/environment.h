#pragma once

// The environment this process was started with.

#include <map>
#include <string>

namespace tallwick {

// Every "NAME=value" entry of the process environment as a mapping.
std::map<std::string, std::string> process_environment();

}  // namespace tallwick
