#pragma once

// Briefs: the saved drafts, create from the reports of a period, read, edit under the revision
// rule, rebuild, preview as a document, export as Word or PDF (into a folder picked in the
// window's dialog, or, where there is no dialog, into the managed exports folder as a download),
// and open or reveal an export.

namespace tallwick::web {

class WebApplication;

void register_brief_routes(WebApplication& app);

}  // namespace tallwick::web
