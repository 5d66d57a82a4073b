#pragma once

// Opens a file or a folder with the program the desktop associates with it (the report in the
// user's editor, a folder in the file manager). On Linux this is `xdg-open`, started directly,
// never through a shell, so no character of the path can become a command.

#include "platform/process_runner.h"

#include <filesystem>
#include <memory>

namespace tallwick {

class FileOpener {
public:
    virtual ~FileOpener() = default;
    // Throws IoError when the path is not absolute or the opener could not be started or failed.
    virtual void open(const std::filesystem::path& path) = 0;
};

// `xdg-open PATH` through `launcher`.
std::shared_ptr<FileOpener> xdg_file_opener(Launcher launcher);

}  // namespace tallwick
