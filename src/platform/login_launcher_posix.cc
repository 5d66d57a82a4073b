/*
 * Keeps XDG autostart entries as `<name>.desktop` files in one directory. install validates the
 * name and command, renders the entry text and writes it atomically, and remove deletes the file.
 * registered reads the file back and compares it with the same rendering. entry_text and
 * desktop_exec_value therefore define both what is written and what counts as a match.
 */
#include "platform/login_launcher.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/user_dirs.h"

namespace tallwick {
namespace {

// Names are 1 to 100 characters of letters, digits, '-', '_' and '.', and may not start with '.',
// so the entry file stays inside the directory and is never hidden.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

// Any control byte is refused, DEL included, and the remaining bytes must form valid UTF-8.
bool valid_argument(const std::string& argument) {
    for (unsigned char c : argument) {
        if (c < 0x20 || c == 0x7f) return false;  // a line break would end the Exec line
    }
    return text::is_valid_utf8(argument);
}

std::string entry_text(const std::string& name, const std::vector<std::string>& command) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktop_exec_value(command) +
           "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

class XdgLoginLauncher final : public LoginLauncher {
public:
    explicit XdgLoginLauncher(std::filesystem::path dir) : dir_(std::move(dir)) {}

    void install(const std::string& name, const std::vector<std::string>& command) override {
        if (!valid_name(name)) throw ValueError("invalid value_name");
        // The executable must be an absolute path; a relative one is rejected before anything is
        // written.
        if (command.empty() || !std::filesystem::path(command[0]).is_absolute()) throw ValueError("invalid executable");
        for (const std::string& argument : command) {
            if (!valid_argument(argument)) throw ValueError("invalid executable");
        }
        fs::ensure_directory(dir_);
        // The file is written atomically and synced, so a reader sees either the old entry or the
        // complete new one.
        fs::atomic_write(entry_path(name), entry_text(name, command), fs::Sync::kYes);
    }

    void remove(const std::string& name) override {
        if (!valid_name(name)) throw ValueError("invalid value_name");
        std::error_code ec;
        // std::filesystem::remove reports no error for a missing file, so removing an absent entry
        // succeeds.
        std::filesystem::remove(entry_path(name), ec);
        if (ec) throw IoError("cannot remove the autostart entry");
    }

    bool registered(const std::string& name, const std::optional<std::vector<std::string>>& command) const override {
        if (!valid_name(name)) throw ValueError("invalid value_name");
        std::string existing;
        try {
            existing = fs::read_file(entry_path(name));
        } catch (const NotFoundError&) {
            return false;
        }
        // Without a command, a file that holds only whitespace counts as not registered.
        if (!command) return !text::strip(existing).empty();
        // Exact comparison: file names on Linux are case-sensitive, so is the command.
        return existing == entry_text(name, *command);
    }

private:
    std::filesystem::path entry_path(const std::string& name) const { return dir_ / (name + ".desktop"); }

    std::filesystem::path dir_;
};

}  // namespace

std::filesystem::path default_autostart_dir() { return user_config_dir() / "autostart"; }

std::shared_ptr<LoginLauncher> xdg_login_launcher(std::filesystem::path autostart_dir) {
    return std::make_shared<XdgLoginLauncher>(std::move(autostart_dir));
}

// Each argument becomes a double-quoted word, and the words are joined by spaces. Traced through
// the loop, `a"b` gives `"a\\"b"`, one backslash in an argument becomes four, and `50%` gives
// `"50%%"`.
std::string desktop_exec_value(const std::vector<std::string>& command) {
    // Inside double quotes the Exec rules reserve `"`, `` ` ``, `$` and `\`, each escaped with a
    // backslash; the desktop-entry string rules then double every backslash. A literal "%" is
    // written "%%".
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) line += ' ';
        line += '"';
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$') {
                line += "\\\\";
                line += c;
            } else if (c == '\\') {
                line += "\\\\\\\\";
            } else if (c == '%') {
                line += "%%";
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

}  // namespace tallwick
