#include "services/web_services.h"

#include "base/fs.h"
#include "platform/process_runner.h"
#include "scan/scan_coordinator.h"

namespace tallwick {

std::shared_ptr<WebServices> build_services(const std::filesystem::path& root_in, const Config& config,
                                            const WiringOptions& options) {
    auto services = std::make_shared<WebServices>();
    services->root = std::filesystem::absolute(root_in).lexically_normal();
    services->data_dir = services->root / ".daily-report";
    services->db_dir = services->data_dir / "db";
    fs::ensure_directory(services->db_dir);
    services->config = config;
    services->agent = build_agent(services->root, config, options);
    services->folders = services->agent.scanner->registry();  // one registry, one lock
    services->ai_client.set(services->agent.ai_client);
    services->ai_status.set(std::make_shared<const Json>(services->agent.ai_status));
    services->file_opener = xdg_file_opener(posix_launcher());
    return services;
}

}  // namespace tallwick
