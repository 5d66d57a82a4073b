#pragma once

// The data of an earlier portable layout, kept beside the program (`config.yaml`,
// `.daily-report/` and the preference files in the installation root), brought into the data root
// once: what the data root lacks is copied, nothing there is ever overwritten.

#include <filesystem>
#include <optional>

namespace tallwick {

class PortableSource {
public:
    struct CopyCounts {
        int copied = 0;
        int skipped = 0;  // the destination existed already
    };

    // The source at `root`, or nothing when `root` holds none of its files. Throws
    // UpgradeError("upgrade_source_invalid") for a malformed one (files without evidence of real
    // data, a link, a report file not named by its date).
    static std::optional<PortableSource> inspect(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // Whether any file of the source has no counterpart in the data root.
    bool has_missing(const std::filesystem::path& data_root) const;
    // Copies what is missing. Throws UpgradeError("upgrade_copy_failed" or "upgrade_source_invalid").
    CopyCounts copy_missing(const std::filesystem::path& data_root) const;

private:
    explicit PortableSource(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

}  // namespace tallwick
