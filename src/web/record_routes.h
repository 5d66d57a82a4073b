#pragma once

// The record: saved daily reports (list with search, a month's calendar, the view, download,
// open), projects (overviews, archive, edits), memory search and the outcomes dashboard.

namespace tallwick::web {

class WebApplication;

void register_record_routes(WebApplication& app);

}  // namespace tallwick::web
