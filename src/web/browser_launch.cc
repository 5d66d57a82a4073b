#include "web/browser_launch.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "platform/user_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tallwick::web {

namespace {

// Pages of earlier opens have long been read by their browser; the tokens in them are of servers
// that may be gone. Only this program's own "open-*.html" pages are touched.
void remove_old_pages(const std::filesystem::path& dir) {
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("open-") || !name.ends_with(".html")) continue;
        std::error_code time_error;
        if (it->last_write_time(time_error) < cutoff && !time_error) std::filesystem::remove(it->path(), time_error);
    }
}

}  // namespace

std::filesystem::path open_browser_on(const std::string& bootstrap_url, FileOpener& opener) {
    const auto dir = tallwick::private_runtime_dir();
    if (!dir) throw IoError("no private directory for the browser page");
    remove_old_pages(*dir);
    const std::filesystem::path page = *dir / ("open-" + crypto::hex_encode(crypto::random_bytes(8)) + ".html");
    // The URL holds only [A-Za-z0-9_:/.-]: nothing in it needs escaping inside the attribute.
    fs::atomic_write(page,
                     "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=" +
                         bootstrap_url + "\"><title>Tallwick</title><p>正在打开 Tallwick…</p>\n",
                     fs::Sync::kNo, 0600);
    opener.open(page);
    return page;
}

}  // namespace tallwick::web
