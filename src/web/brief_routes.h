#pragma once

// Briefs: the saved drafts, create from the reports of a period, read, edit under the revision
// rule, rebuild, preview as a document, export as Word or PDF (into a folder picked in the
// window's dialog, or, where there is no dialog, into the managed exports folder as a download),
// and open or reveal an export. The chat service's rewrite has routes of its own.

namespace tallwick::web {

class WebApplication;

// A draft's routes: "/api/briefs/<draft id>" and what follows it.
inline constexpr const char* kDraftPath = "/api/briefs/([0-9A-Za-z_-]{1,64})";

void register_brief_routes(WebApplication& app);

}  // namespace tallwick::web
