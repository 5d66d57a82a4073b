#include "analysis/extractors.h"

#include "base/regex.h"
#include "base/text.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace tallwick::extract {
namespace {

using Kind = ExtractionError::Kind;

[[noreturn]] void fail(Kind kind, const char* what) { throw ExtractionError(kind, what); }

// Reads at most `max_bytes` from the start of the file.
std::string read_head(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno == EACCES || errno == EPERM ? Kind::kPermissionDenied : Kind::kFailed, "cannot open file");
    // Never allocate more than the file holds, however large the limit.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0) max_bytes = std::min<std::size_t>(max_bytes, static_cast<std::size_t>(st.st_size) + 1);
    std::string data(max_bytes, '\0');
    std::size_t filled = 0;
    while (filled < max_bytes) {
        const ssize_t n = ::read(fd, data.data() + filled, max_bytes - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            fail(Kind::kFailed, "cannot read file");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(filled);
    return data;
}

// Text-mode reading: UTF-8 with replacement, "\r\n" and "\r" read as "\n", cut to `chars`.
std::string read_text_chars(const std::filesystem::path& path, std::size_t chars) {
    // A character takes at most four bytes; one more byte shows whether a "\r" ends in "\r\n".
    const std::string raw = read_head(path, chars * 4 + 1);
    std::string decoded = text::to_valid_utf8(raw);
    std::string translated;
    translated.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] == '\r') {
            translated.push_back('\n');
            if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
        } else {
            translated.push_back(decoded[i]);
        }
    }
    return text::cut(translated, chars);
}

std::string join_cut(const std::vector<std::string>& parts, std::size_t limit) {
    return text::cut(text::join(parts, " "), limit);
}

// Streams one XML document and keeps each element's leading text, trimmed.
class LeadingTextCollector {
public:
    LeadingTextCollector(std::vector<std::string>& kept, std::int64_t& remaining)
        : parser_(XML_ParserCreate("UTF-8")), kept_(kept), remaining_(remaining) {
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &LeadingTextCollector::on_start, &LeadingTextCollector::on_end);
        XML_SetCharacterDataHandler(parser_, &LeadingTextCollector::on_text);
    }
    ~LeadingTextCollector() { XML_ParserFree(parser_); }
    LeadingTextCollector(const LeadingTextCollector&) = delete;
    LeadingTextCollector& operator=(const LeadingTextCollector&) = delete;

    // False for malformed XML; `stopped()` tells when the limit ended the parse early.
    bool feed(const char* data, std::size_t size, bool last) {
        if (stopped_) return true;
        const XML_Status status = XML_Parse(parser_, data, static_cast<int>(size), last ? 1 : 0);
        return status == XML_STATUS_OK || stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    struct Open {
        std::string text;
        bool has_child = false;
    };

    static void on_start(void* self, const XML_Char*, const XML_Char**) {
        auto* c = static_cast<LeadingTextCollector*>(self);
        if (!c->stack_.empty()) c->stack_.back().has_child = true;
        c->stack_.push_back({});
    }
    static void on_text(void* self, const XML_Char* s, int len) {
        auto* c = static_cast<LeadingTextCollector*>(self);
        if (!c->stack_.empty() && !c->stack_.back().has_child) c->stack_.back().text.append(s, static_cast<std::size_t>(len));
    }
    static void on_end(void* self, const XML_Char*) {
        auto* c = static_cast<LeadingTextCollector*>(self);
        Open element = std::move(c->stack_.back());
        c->stack_.pop_back();
        if (c->remaining_ <= 0) return;
        const std::string value = text::strip(element.text);
        if (value.empty()) return;
        c->kept_.push_back(text::cut(value, static_cast<std::size_t>(c->remaining_)));
        c->remaining_ -= static_cast<std::int64_t>(text::length(value));
        // Nothing after this point can be kept, so the rest of a large member is not parsed.
        if (c->remaining_ <= 0) {
            XML_StopParser(c->parser_, XML_FALSE);
            c->stopped_ = true;
        }
    }

    XML_Parser parser_;
    bool stopped_ = false;
    std::vector<Open> stack_;
    std::vector<std::string>& kept_;
    std::int64_t& remaining_;
};

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const Regex& printable_run() {
    static const Regex re(R"([A-Za-z0-9\x{4e00}-\x{9fff}][A-Za-z0-9\x{4e00}-\x{9fff} _.,:;/-]{2,})");
    return re;
}

std::vector<std::string> printable_runs(const std::string& utf8) {
    std::vector<std::string> runs;
    for (const RegexMatch& m : printable_run().find_all(utf8)) runs.push_back(m.str());
    return runs;
}

void silence_poppler() {
    static const bool done = [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        return true;
    }();
    (void)done;
}

// Whether the first or last bytes of the file name an encryption dictionary; used when the
// reader cannot open the document at all.
bool mentions_encryption(const std::filesystem::path& path) {
    constexpr std::size_t kWindow = 64 * 1024;
    const std::string head = read_head(path, kWindow);
    if (head.find("/Encrypt") != std::string::npos) return true;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size <= kWindow) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string tail(kWindow, '\0');
    const ssize_t n = ::pread(fd, tail.data(), kWindow, static_cast<off_t>(size - kWindow));
    ::close(fd);
    return n > 0 && tail.substr(0, static_cast<std::size_t>(n)).find("/Encrypt") != std::string::npos;
}

}  // namespace

std::string plain_text(const std::filesystem::path& path, std::size_t limit) { return read_text_chars(path, limit); }

std::string office_open_xml(const std::filesystem::path& path, const std::vector<std::string>& prefixes,
                            std::size_t limit) {
    {
        // Surface a refused open as such before the ZIP reader turns it into a generic failure.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) fail(Kind::kPermissionDenied, "cannot open file");
        if (fd >= 0) ::close(fd);
    }
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) fail(Kind::kFailed, "not a ZIP archive");
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::string> kept;
    std::int64_t remaining = static_cast<std::int64_t>(limit);
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t i = 0; i < count && remaining > 0; ++i) {
        const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (raw_name == nullptr) continue;
        const std::string name(raw_name);
        bool wanted = false;
        for (const std::string& prefix : prefixes) wanted = wanted || name.starts_with(prefix);
        if (!wanted || !ends_with(name, ".xml")) continue;
        std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        // A member the reader cannot open at all is not an extraction problem of this file.
        if (!member) throw std::runtime_error("cannot open archive member");
        LeadingTextCollector collector(kept, remaining);
        while (true) {
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0) fail(Kind::kFailed, "damaged archive member");
            if (!collector.feed(buffer.data(), static_cast<std::size_t>(n), n == 0)) fail(Kind::kFailed, "malformed XML");
            if (n == 0 || collector.stopped()) break;
        }
    }
    return join_cut(kept, limit);
}

std::string legacy_office(const std::filesystem::path& path, std::size_t limit) {
    const std::string bytes = read_head(path, std::max<std::size_t>(4096, 8 * limit));
    std::string latin1;
    latin1.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) text::append_utf8(latin1, c);
    std::string utf16;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(utf16, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // an unpaired surrogate is dropped
        text::append_utf8(utf16, unit);
    }
    std::vector<std::string> runs = printable_runs(latin1);
    for (std::string& run : printable_runs(utf16)) runs.push_back(std::move(run));
    return join_cut(runs, limit);
}

std::string pdf(const std::filesystem::path& path, std::size_t limit) {
    silence_poppler();
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(errno == EACCES || errno == EPERM ? Kind::kPermissionDenied : Kind::kFailed, "cannot open file");
        ::close(fd);
    }
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc) {
        if (mentions_encryption(path)) fail(Kind::kProtected, "encrypted PDF");
        fail(Kind::kFailed, "unreadable PDF");
    }
    if (doc->is_encrypted() || doc->is_locked()) fail(Kind::kProtected, "encrypted PDF");
    std::vector<std::string> pages;
    std::int64_t remaining = static_cast<std::int64_t>(limit);
    for (int i = 0; i < doc->pages() && remaining > 0; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        std::string page_text;
        if (page) {
            const poppler::byte_array utf8 = page->text().to_utf8();
            page_text = text::to_valid_utf8(std::string_view(utf8.data(), utf8.size()));
        }
        pages.push_back(text::cut(page_text, static_cast<std::size_t>(remaining)));
        remaining -= static_cast<std::int64_t>(text::length(page_text));
    }
    return join_cut(pages, limit);
}

std::string pdf_literals(const std::filesystem::path& path, std::size_t limit) {
    const std::string bytes = read_head(path, std::max<std::size_t>(4096, 16 * limit));
    if (bytes.find("/Encrypt") != std::string::npos) fail(Kind::kProtected, "encrypted PDF");
    std::string latin1;
    for (unsigned char c : bytes) text::append_utf8(latin1, c);
    static const Regex literal(R"(\(((?:\\.|[^\\)])*)\)\s*(?:Tj|'|"))", Regex::kDotAll);
    std::vector<std::string> parts;
    for (const RegexMatch& m : literal.find_all(latin1)) {
        std::string value = m.str(1);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '(' || value[i + 1] == ')')) {
                unescaped.push_back(value[++i]);
            } else {
                unescaped.push_back(value[i]);
            }
        }
        parts.push_back(std::move(unescaped));
    }
    return join_cut(parts, limit);
}

std::string dxf(const std::filesystem::path& path, std::size_t limit) {
    const std::string content = read_text_chars(path, std::max<std::size_t>(4096, 8 * limit));
    // Line boundaries as text splitting knows them.
    std::vector<std::string> lines;
    std::string current;
    const std::u32string cps = text::decode(content);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const bool boundary = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D ||
                              c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (boundary) {
            lines.push_back(std::move(current));
            current.clear();
            if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
        } else {
            text::append_utf8(current, c);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));

    std::vector<std::string> kept;
    std::size_t joined_length = 0;
    for (std::size_t i = 0; i + 1 < lines.size() && joined_length < limit; i += 2) {
        const std::string code = text::strip(lines[i]);
        if (code != "1" && code != "3") continue;
        std::string value = text::strip(lines[i + 1]);
        joined_length += (kept.empty() ? 0 : 1) + text::length(value);
        kept.push_back(std::move(value));
    }
    return join_cut(kept, limit);
}

}  // namespace tallwick::extract
