#pragma once

// The chat provider settings: read (with the presets for the form), test, save after a passing
// test, delete. Every read and change hands the chat client built from the settings as they now
// are to every service that holds one.

#include "base/json.h"

namespace tallwick {
struct WebServices;
}

namespace tallwick::web {

class WebApplication;

// Resolves the chat runtime again from the saved settings (else the environment key), replaces
// the client of the services, and returns the public status.
Json reload_ai_runtime(WebServices& services);

void register_settings_routes(WebApplication& app);

}  // namespace tallwick::web
