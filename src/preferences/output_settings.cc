/*
 * Validates, normalises and stores where daily reports go: a local directory, plus an optional
 * vault with a relative diary subfolder. validate_output_settings rejects control characters and
 * invalid UTF-8 and requires at least one enabled destination. It also normalises the diary path
 * and, for each enabled destination, canonicalises the directory and proves it writable by
 * creating and removing a probe file; disabled destinations are only resolved. load and save both
 * pass through this validation, so a stored directory that has since disappeared makes load throw.
 */
#include "preferences/output_settings.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

namespace tallwick {
namespace {

constexpr const char* kDamaged = "日报保存位置设置无效，请重新保存";
constexpr const char* kInvalid = "日报保存位置设置无效";
constexpr const char* kDiaryOutside = "Obsidian 日报子目录必须位于仓库内";

// A NUL or a control character in a path is never a folder a person chose; it only hides what the
// path really names.
bool has_control(const std::string& value) {
    // Bytes below 0x20 and DEL count as control characters. Multi-byte characters use bytes of
    // 0x80 and above, so they pass here but must then form valid UTF-8 overall.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return !text::is_valid_utf8(value);
}

std::string normalise_diary_path(const std::string& raw) {
    std::string value = text::strip(raw);
    if (value.empty()) throw ValueError("Obsidian 日报子目录不能为空");
    for (char& c : value) {
        // Backslashes become slashes first, so "Daily\Notes" and "Daily/Notes" normalise alike,
        // and a UNC share turns into a leading "//" that the next check refuses.
        if (c == '\\') c = '/';
    }
    // Absolute in either sense: a root, a UNC share (now "//"), or a drive such as "C:".
    const bool drive = value.size() >= 2 && std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':';
    if (value[0] == '/' || drive) throw ValueError(kDiaryOutside);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= lets the loop visit the part after the last slash: "./Daily//Notes/" splits into ".",
    // "Daily", "", "Notes" and "", and joins to "Daily/Notes".
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find('/', start), value.size());
        const std::string part = value.substr(start, end - start);
        // Any ".." is refused outright rather than resolved, even in "a/../b", which would stay
        // inside.
        if (part == "..") throw ValueError(kDiaryOutside);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    // A value made only of "." and slashes, such as "./", would name the vault root itself and is
    // refused.
    if (parts.empty()) throw ValueError(kDiaryOutside);
    return text::join(parts, "/");
}

// Expands "~", requires an existing absolute directory, resolves it and proves it writable.
std::filesystem::path checked_directory(const std::filesystem::path& raw, const std::string& label) {
    const std::filesystem::path expanded = fs::expand_user(raw);
    std::error_code ec;
    // Absoluteness is checked before canonical, so a relative path is refused rather than resolved
    // against the working directory.
    if (!expanded.is_absolute() || !std::filesystem::is_directory(expanded, ec)) {
        throw ValueError(label + "必须是存在的绝对目录");
    }
    const std::filesystem::path resolved = std::filesystem::canonical(expanded, ec);
    if (ec) throw ValueError(label + "必须是存在的绝对目录");
    // Eight random bytes give a 16-hex-digit name. O_EXCL with O_NOFOLLOW makes the open fail
    // rather than reuse or follow an existing entry with that name.
    const std::filesystem::path probe = resolved / (".tallwick-write-check-" + crypto::hex_encode(crypto::random_bytes(8)));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw ValueError(label + "不可写，请检查权限");
    ::close(fd);
    // A removal error is swallowed through ec, so a probe left behind does not fail the check.
    std::filesystem::remove(probe, ec);
    return resolved;
}

}  // namespace

Json OutputSettings::public_payload() const {
    Json payload = Json::object();
    payload["local_directory"] = fs::to_utf8(local_directory);
    payload["local_enabled"] = local_enabled;
    payload["obsidian_diary_path"] = obsidian_diary_path;
    payload["obsidian_enabled"] = obsidian_enabled;
    // The vault is written as empty while it is disabled, so a stale path is neither shown nor
    // stored.
    payload["obsidian_vault"] = obsidian_enabled ? fs::to_utf8(obsidian_vault) : std::string();
    return payload;
}

OutputSettings validate_output_settings(const OutputSettings& settings) {
    // Checked on the raw paths, before any expansion or filesystem access.
    if (has_control(settings.local_directory.string()) || has_control(settings.obsidian_vault.string())) {
        throw ValueError(kInvalid);
    }
    if (!settings.local_enabled && !settings.obsidian_enabled) throw ValueError("至少启用一个日报保存位置");
    OutputSettings out = settings;
    out.obsidian_diary_path = normalise_diary_path(settings.obsidian_diary_path);
    // A disabled local directory is kept but only expanded and resolved; it need not exist.
    out.local_directory = settings.local_enabled ? checked_directory(settings.local_directory, "本地输出目录")
                                                 : fs::resolve(fs::expand_user(settings.local_directory));
    if (settings.obsidian_enabled) {
        out.obsidian_vault = checked_directory(settings.obsidian_vault, "Obsidian 仓库");
        // The diary path is joined to the canonical vault, resolved, and must still lie within the
        // vault.
        if (!fs::is_within(out.obsidian_vault, fs::resolve(out.obsidian_vault / out.obsidian_diary_path))) {
            throw ValueError(kDiaryOutside);
        }
    } else {
        // An empty disabled vault stays empty; a non-empty one is only expanded and resolved.
        out.obsidian_vault = settings.obsidian_vault.empty() ? std::filesystem::path()
                                                             : fs::resolve(fs::expand_user(settings.obsidian_vault));
    }
    return out;
}

OutputSettingsStore::OutputSettingsStore(std::filesystem::path data_root, std::filesystem::path default_local_directory)
    : data_root_(std::move(data_root)), default_local_directory_(std::move(default_local_directory)) {}

OutputSettings OutputSettingsStore::defaults() const {
    OutputSettings settings;
    // The default is resolved but not validated, so a missing default directory is no error here.
    settings.local_directory = fs::resolve(default_local_directory_);
    return settings;
}

OutputSettings OutputSettingsStore::load() const {
    std::string raw;
    try {
        // Only NotFoundError means no file; any other read error is reported as a damaged file.
        raw = fs::read_file(path());
    } catch (const NotFoundError&) {
        return defaults();
    } catch (const Error&) {
        throw ValueError(kDamaged);
    }
    Json data;
    try {
        data = parse_json(raw);
    } catch (const ValueError&) {
        throw ValueError(kDamaged);
    }
    // Both helpers capture data but are called only after the is_object check below.
    const auto text_of = [&](const char* key) {
        if (!is_string(member(data, key))) throw ValueError(kDamaged);
        return member(data, key).get<std::string>();
    };
    const auto flag_of = [&](const char* key) {
        if (!is_bool(member(data, key))) throw ValueError(kDamaged);
        return member(data, key).get<bool>();
    };
    // Valid JSON that is not an object, such as [], counts as damage.
    if (!is_object(data)) throw ValueError(kDamaged);
    OutputSettings settings;
    settings.local_enabled = flag_of("local_enabled");
    settings.local_directory = text_of("local_directory");
    settings.obsidian_enabled = flag_of("obsidian_enabled");
    settings.obsidian_vault = text_of("obsidian_vault");
    settings.obsidian_diary_path = text_of("obsidian_diary_path");
    // Each load validates again, so every enabled directory gets a fresh write probe on every
    // load.
    return validate_output_settings(settings);
}

OutputSettings OutputSettingsStore::save(const OutputSettings& settings) const {
    // Validation throws before the data root is created or the file is touched.
    const OutputSettings valid = validate_output_settings(settings);
    fs::ensure_directory(data_root_);
    // The validated value is written, so the stored directories are the canonical ones.
    fs::atomic_write(path(), dump(valid.public_payload(), {-1, ", ", ": ", true, false}), fs::Sync::kYes);
    return valid;
}

}  // namespace tallwick
