#pragma once

// What the web application adds to the agent's services: the runtime layout it serves, and the
// collaborators its routes call. Built once per process by `build_services`, then shared by every
// request thread.

#include "base/replaceable.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/file_opener.h"
#include "platform/http_transport.h"
#include "report/ai_client.h"
#include "scan/folder_registry.h"
#include "services/agent_services.h"
#include "services/agent_wiring.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace tallwick {

struct WebServices {
    std::filesystem::path root;      // the runtime root
    std::filesystem::path data_dir;  // root/.daily-report
    std::filesystem::path db_dir;    // root/.daily-report/db
    Config config;
    AgentServices agent;
    std::shared_ptr<FolderRegistry> folders;
    // The chat client in use and its public status; replaced when provider settings are saved or
    // deleted, while requests read them.
    Replaceable<AIClient> ai_client;
    Replaceable<const Json> ai_status;
    // Test hook: whom the provider connection test trusts (the system's authorities when empty).
    TlsPeerOptions chat_peer;
    std::shared_ptr<FileOpener> file_opener;
    NowProvider now_provider;  // empty: the system clock
};

// Wires the agent (build_agent) and the web layer's own collaborators. Throws what build_agent
// throws.
std::shared_ptr<WebServices> build_services(const std::filesystem::path& root, const Config& config,
                                            const WiringOptions& options = {});

}  // namespace tallwick
