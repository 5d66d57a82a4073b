#include "platform/file_opener.h"

#include "base/errors.h"

namespace tallwick {
namespace {

class XdgFileOpener final : public FileOpener {
public:
    explicit XdgFileOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

    void open(const std::filesystem::path& path) override {
        const std::string text = path.string();
        if (!path.is_absolute() || text.find('\0') != std::string::npos) throw IoError("cannot open the path");
        // "--" is not understood by every xdg-open, so a leading dash is impossible by the absolute
        // path check instead.
        // xdg-open hands the path to the desktop's handler and exits; when it is still running after
        // the settling time it is the handler itself, which is left to run.
        const LaunchResult result = launcher_({"xdg-open", text});
        if (!result.started || (result.exit_code && *result.exit_code != 0)) throw IoError("cannot open the path");
    }

private:
    Launcher launcher_;
};

}  // namespace

std::shared_ptr<FileOpener> xdg_file_opener(Launcher launcher) {
    return std::make_shared<XdgFileOpener>(std::move(launcher));
}

}  // namespace tallwick
