#pragma once

// The registered folders: list, add (a path on this machine) and remove (which also discards the
// folder's baselines).

namespace tallwick::web {

class WebApplication;

void register_folder_routes(WebApplication& app);

}  // namespace tallwick::web
