#pragma once

// Where reports go and when the daily run happens: the output settings (the report directory,
// applied to the next run at once) and the desktop automation (the daily task, the login catch-up
// entry, the folders of the silent run, its last result, a test run).

namespace tallwick::web {

class WebApplication;

void register_automation_routes(WebApplication& app);

}  // namespace tallwick::web
