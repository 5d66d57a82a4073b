/*
 * Registers the folder routes on the application's server: list the registry, add a named folder
 * after checking its name and that its path is an existing absolute directory, and remove a folder
 * together with its snapshot database. All three go through the folder registry in the services;
 * removal pairs the registry entry with the file <id>.db under db_dir.
 */
#include "web/folder_routes.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "scan/folder_registry.h"
#include "web/http_support.h"
#include "web/web_app.h"

namespace tallwick::web {

void register_folder_routes(WebApplication& app) {
    httplib::Server& server = app.server();
    WebApplication* self = &app;

    server.Get("/api/folders", [self](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, Json{{"status", "ok"}, {"folders", self->services()->folders->list()}});
    });

    server.Post("/api/folders", [self](const httplib::Request& req, httplib::Response& res) {
        const auto body = read_json_body(req, res);
        if (!body) return;
        const Json& name = member(*body, "name");
        const std::string trimmed = name.is_string() ? text::strip(name.get<std::string>()) : "";
        // The name is checked after stripping and stored stripped; text::length measures it
        // against the 100 limit.
        if (trimmed.empty() || text::length(trimmed) > 100 || !text::is_valid_utf8(trimmed)) {
            return send_error(res, 400, "invalid_name", "文件夹名称不能为空且不能超过 100 字");
        }
        const Json& path = member(*body, "path");
        if (!path.is_string() || text::strip(path.get<std::string>()).empty()) {
            return send_error(res, 400, "invalid_path", "文件夹路径不能为空");
        }
        const std::string raw = path.get<std::string>();
        std::error_code ec;
        const std::filesystem::path expanded = fs::expand_user(raw);
        // A path holding a NUL byte is refused before the filesystem sees it, and a relative path
        // is refused even if it exists.
        if (raw.find('\0') != std::string::npos || !expanded.is_absolute() ||
            !std::filesystem::is_directory(expanded, ec)) {
            return send_error(res, 400, "invalid_path", "路径不存在或不是文件夹");
        }
        send_json(res, 201, Json{{"status", "ok"}, {"folder", self->services()->folders->add(trimmed, expanded)}});
    });

    server.Delete(R"(/api/folders/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
        // A DELETE must still carry a JSON object body, or it is answered 415 or 400.
        if (!read_json_body(req, res)) return;
        const std::string id = req.matches[1].str();
        // Only a well-formed id names a snapshot database; any other text is no folder of ours.
        if (!is_folder_id(id) || !self->services()->folders->remove(id)) {
            return send_error(res, 404, "folder_not_found", "文件夹不存在");
        }
        std::error_code ec;
        // remove reports no error for a file that does not exist, so a folder without a .db file
        // is still removed with 200.
        std::filesystem::remove(self->services()->db_dir / (id + ".db"), ec);
        if (ec) throw IoError("cannot remove the folder's snapshots");
        send_json(res, 200, Json{{"status", "ok"}});
    });
}

}  // namespace tallwick::web
