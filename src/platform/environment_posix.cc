/*
 * Copies the process environment into a map of name to value, splitting each entry at its first
 * '='.
 */
#include "platform/environment.h"

extern char** environ;

namespace tallwick {

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string item(*entry);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        // The value keeps any later '='. emplace keeps the first entry when a name repeats.
        env.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    return env;
}

}  // namespace tallwick
