#pragma once

// The interactive flow over one registered folder: scan it and see what changed, generate a
// report preview from the changes kept with their notes, and confirm it as the day's report,
// which also makes the scan the folder's baseline and indexes the report.

namespace tallwick::web {

class WebApplication;

void register_scan_routes(WebApplication& app);

}  // namespace tallwick::web
