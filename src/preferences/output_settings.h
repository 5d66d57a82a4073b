#pragma once

// Where daily reports are saved: a local directory (and a Markdown vault, which is stored and
// validated but has no writer). The settings live in `output-settings.json` in the data root. The
// validation messages are Chinese texts that the settings screen shows as they stand.

#include "base/json.h"

#include <filesystem>
#include <string>

namespace tallwick {

struct OutputSettings {
    bool local_enabled = true;
    std::filesystem::path local_directory;
    bool obsidian_enabled = false;
    std::filesystem::path obsidian_vault;
    std::string obsidian_diary_path = "Daily";

    // The file's object: keys sorted, the vault empty while it is disabled.
    Json public_payload() const;
};

// Validates and normalises; throws ValueError with the message to show.
OutputSettings validate_output_settings(const OutputSettings& settings);

class OutputSettingsStore {
public:
    OutputSettingsStore(std::filesystem::path data_root, std::filesystem::path default_local_directory);

    std::filesystem::path path() const { return data_root_ / "output-settings.json"; }
    const std::filesystem::path& default_local_directory() const { return default_local_directory_; }

    // The defaults when no file exists (not validated, nothing created); else the validated
    // settings. Throws ValueError "日报保存位置设置无效，请重新保存" for a damaged file, or the
    // validation message (a saved directory that has since disappeared fails here).
    OutputSettings load() const;
    // Validates, writes atomically and returns the validated settings.
    OutputSettings save(const OutputSettings& settings) const;
    OutputSettings defaults() const;

private:
    std::filesystem::path data_root_;
    std::filesystem::path default_local_directory_;
};

}  // namespace tallwick
