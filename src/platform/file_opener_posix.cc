#include "platform/file_opener.h"

#include "base/errors.h"

namespace tallwick {
namespace {

// xdg-open hands the path to the desktop's handler and returns; a handler that keeps it waiting
// longer is not our concern once started.
constexpr double kOpenerTimeout = 15;

class XdgFileOpener final : public FileOpener {
public:
    explicit XdgFileOpener(ProcessRunner runner) : runner_(std::move(runner)) {}

    void open(const std::filesystem::path& path) override {
        const std::string text = path.string();
        if (!path.is_absolute() || text.find('\0') != std::string::npos) throw IoError("cannot open the path");
        // "--" is not understood by every xdg-open, so a leading dash is impossible by the absolute
        // path check instead.
        const ProcessResult result = runner_({"xdg-open", text}, kOpenerTimeout);
        if (!result.started || result.timed_out || result.exit_code != 0) throw IoError("cannot open the path");
    }

private:
    ProcessRunner runner_;
};

}  // namespace

std::shared_ptr<FileOpener> xdg_file_opener(ProcessRunner runner) {
    return std::make_shared<XdgFileOpener>(std::move(runner));
}

}  // namespace tallwick
