#pragma once

// The chat service's rewrite of a brief: propose (the draft is not changed) and apply once.

namespace tallwick::web {

class WebApplication;

void register_brief_rewrite_routes(WebApplication& app);

}  // namespace tallwick::web
