/*
 * Turns a brief document JSON (title, subtitle, optional metrics, sections of blocks, footer text)
 * into the bytes of a .docx package and writes them to a target path. The package's ten parts are
 * generated here as strings. document.xml holds the body, styles.xml defines the paragraph styles
 * the body names, numbering.xml supplies the list numbering those styles point at, and the
 * relationship and content-type parts tie each part name to its role. MemoryZip collects the parts
 * in memory through libzip. Only after the whole archive is built does render_docx write it,
 * atomically, to disk.
 */
#include "brief/docx_renderer.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"

#include <zip.h>

#include <memory>
#include <utility>
#include <vector>

namespace tallwick {
namespace {

// Every run names this one font in all four script slots (ascii, hAnsi, eastAsia, cs), so Latin
// and CJK text share it.
constexpr const char* kFont = "Microsoft YaHei";
// Page and margins in twentieths of a point: A4, 22 mm at the top and the sides, 20 mm below.
constexpr int kPageWidth = 11906;
constexpr int kPageHeight = 16838;
constexpr int kMargin22mm = 1247;
constexpr int kMargin20mm = 1134;
// The width between the side margins, 11906 − 2 × 1247 = 9412; the metrics table spans exactly
// this.
constexpr int kTextWidth = kPageWidth - 2 * kMargin22mm;

// The main and relationships namespaces, declared on each root element that uses the w: and r:
// prefixes.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string escape_xml(const std::string& value) {
    std::string out;
    // Works on decoded code points, so the test for dropped characters sees whole characters, not
    // bytes of multibyte sequences.
    for (const char32_t cp : text::decode(value)) {
        switch (cp) {
            case U'&': out += "&amp;"; break;
            case U'<': out += "&lt;"; break;
            case U'>': out += "&gt;"; break;
            case U'"': out += "&quot;"; break;
            default:
                // XML 1.0 has no place for C0 controls (other than tab and line breaks) or for
                // U+FFFE and U+FFFF; they are left out rather than making the file unreadable.
                if ((cp < 0x20 && cp != U'\t' && cp != U'\n' && cp != U'\r') || cp == 0xFFFE || cp == 0xFFFF) break;
                text::append_utf8(out, cp);
        }
    }
    return out;
}

std::string fonts() {
    return std::string("<w:rFonts w:ascii=\"") + kFont + "\" w:hAnsi=\"" + kFont + "\" w:eastAsia=\"" + kFont +
           "\" w:cs=\"" + kFont + "\"/>";
}

// Run properties: the house font, the size in points, bold, a colour.
std::string run_style(double points, bool bold = false, const char* colour = nullptr) {
    std::string out = fonts();
    if (bold) out += "<w:b/><w:bCs/>";
    if (colour) out += std::string("<w:color w:val=\"") + colour + "\"/>";
    // Sizes are written in half-points: 10.5 pt gives 21 and 24 pt gives 48. Adding 0.5 before
    // truncation rounds to the nearest.
    const std::string half_points = std::to_string(static_cast<int>(points * 2 + 0.5));
    out += "<w:sz w:val=\"" + half_points + "\"/><w:szCs w:val=\"" + half_points + "\"/>";
    return out;
}

std::string paragraph(const std::string& paragraph_properties, const std::string& runs) {
    // Leaves out the pPr element entirely when there are no paragraph properties, instead of
    // writing an empty one.
    return "<w:p>" + (paragraph_properties.empty() ? "" : "<w:pPr>" + paragraph_properties + "</w:pPr>") + runs + "</w:p>";
}

std::string styled(const char* style) { return std::string("<w:pStyle w:val=\"") + style + "\"/>"; }

// A value that is not a string renders as empty text, so a malformed document gives blank
// paragraphs rather than an error.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Each Override name must match a part name passed to zip.add in docx_bytes. The two Defaults
// cover the .rels parts and any other .xml part.
std::string content_types() {
    const std::string main = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
    return std::string(kXmlHead) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"" + main + "document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" ContentType=\"" + main + "styles+xml\"/>"
           "<Override PartName=\"/word/numbering.xml\" ContentType=\"" + main + "numbering+xml\"/>"
           "<Override PartName=\"/word/settings.xml\" ContentType=\"" + main + "settings+xml\"/>"
           "<Override PartName=\"/word/footer1.xml\" ContentType=\"" + main + "footer+xml\"/>"
           "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
           "</Types>";
}

std::string package_relationships() {
    return std::string(kXmlHead) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
           "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
           "</Relationships>";
}

// rId4 here is the id that the sectPr in document_xml uses for its footerReference, so the two
// must change together.
std::string document_relationships() {
    const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    return std::string(kXmlHead) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" + type + "styles\" Target=\"styles.xml\"/>"
           "<Relationship Id=\"rId2\" Type=\"" + type + "numbering\" Target=\"numbering.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"" + type + "settings\" Target=\"settings.xml\"/>"
           "<Relationship Id=\"rId4\" Type=\"" + type + "footer\" Target=\"footer1.xml\"/>"
           "</Relationships>";
}

// The title is the only document text in the metadata parts, and it goes through escape_xml.
std::string core_properties(const std::string& title) {
    return std::string(kXmlHead) +
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<dc:title>" + escape_xml(title) + "</dc:title><dc:creator>Tallwick</dc:creator>"
           "</cp:coreProperties>";
}

std::string app_properties() {
    return std::string(kXmlHead) +
           "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
           "<Application>Tallwick</Application></Properties>";
}

std::string settings() {
    return std::string(kXmlHead) + "<w:settings xmlns:w=\"" + kW + "\"><w:defaultTabStop w:val=\"420\"/>"
           "<w:characterSpacingControl w:val=\"compressPunctuation\"/></w:settings>";
}

std::string paragraph_style(const char* id, const char* name, const std::string& paragraph_properties,
                            const std::string& run_properties, bool is_default = false) {
    // Non-default styles are based on Normal and name Normal as the next style, so a new paragraph
    // after a heading or list item returns to body text.
    return std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + id + "\"" + (is_default ? " w:default=\"1\"" : "") +
           "><w:name w:val=\"" + name + "\"/>" + (is_default ? "" : "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/>") +
           "<w:qFormat/><w:pPr>" + paragraph_properties + "</w:pPr><w:rPr>" + run_properties + "</w:rPr></w:style>";
}

// The document defaults and Normal both use 10.5 pt. ListNumber and ListBullet attach numbering
// ids 1 and 2 from numbering(), so a list paragraph needs only its style name to get its number or
// bullet. The table style is the one metrics_table names.
std::string styles() {
    const std::string list_indent = "<w:ind w:left=\"420\" w:hanging=\"420\"/>";
    return std::string(kXmlHead) + "<w:styles xmlns:w=\"" + kW + "\">" +
           "<w:docDefaults><w:rPrDefault><w:rPr>" + run_style(10.5) +
           "<w:lang w:val=\"zh-CN\" w:eastAsia=\"zh-CN\"/></w:rPr></w:rPrDefault>"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"300\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
           "</w:docDefaults>" +
           paragraph_style("Normal", "Normal", "", run_style(10.5), true) +
           paragraph_style("Title", "Title", "<w:spacing w:after=\"120\"/><w:outlineLvl w:val=\"0\"/>",
                           run_style(24, true, "161B2D")) +
           paragraph_style("Heading1", "heading 1",
                           "<w:keepNext/><w:spacing w:before=\"360\" w:after=\"120\"/><w:outlineLvl w:val=\"0\"/>",
                           run_style(15, true, "4843E2")) +
           paragraph_style("Heading2", "heading 2",
                           "<w:keepNext/><w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"1\"/>",
                           run_style(12, true, "161B2D")) +
           paragraph_style("ListNumber", "List Number",
                           "<w:numPr><w:numId w:val=\"1\"/></w:numPr><w:spacing w:after=\"60\"/>" + list_indent, run_style(10.5)) +
           paragraph_style("ListBullet", "List Bullet",
                           "<w:numPr><w:numId w:val=\"2\"/></w:numPr><w:spacing w:after=\"60\"/>" + list_indent, run_style(10.5)) +
           paragraph_style("Footer", "footer", "<w:jc w:val=\"right\"/>", run_style(8, false, "787E8F")) +
           "<w:style w:type=\"table\" w:styleId=\"LightShading-Accent1\"><w:name w:val=\"Light Shading Accent 1\"/>"
           "<w:tblPr><w:tblBorders>"
           "<w:top w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
           "<w:bottom w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
           "</w:tblBorders><w:tblCellMar><w:top w:w=\"113\" w:type=\"dxa\"/><w:bottom w:w=\"113\" w:type=\"dxa\"/>"
           "</w:tblCellMar></w:tblPr>"
           "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F5F5FF\"/></w:tcPr></w:style>"
           "</w:styles>";
}

// One single-level abstract definition each for decimal numbers ("1.", "2.", …) and for bullets.
// The num entries map numId 1 to the decimal one and 2 to the bullet one, matching the ids the
// list styles use.
std::string numbering() {
    const auto level = [](const char* format, const char* text, const char* font) {
        return std::string("<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"") + format + "\"/><w:lvlText w:val=\"" +
               text + "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"420\" w:hanging=\"420\"/></w:pPr>" +
               (font ? std::string("<w:rPr><w:rFonts w:ascii=\"") + font + "\" w:hAnsi=\"" + font + "\"/></w:rPr>" : "") +
               "</w:lvl>";
    };
    return std::string(kXmlHead) + "<w:numbering xmlns:w=\"" + kW + "\">" +
           "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"singleLevel\"/>" +
           level("decimal", "%1.", nullptr) + "</w:abstractNum>" +
           "<w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType w:val=\"singleLevel\"/>" +
           level("bullet", "\u2022", "Arial") + "</w:abstractNum>" +
           "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
           "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
           "</w:numbering>";
}

// The footer text is followed by a middle dot and a PAGE field, made of begin, instruction and end
// runs, which a reader fills with the current page number. Each run repeats the footer styling so
// the number matches the text.
std::string footer(const std::string& footer_text) {
    const std::string style = run_style(8, false, "787E8F");
    return std::string(kXmlHead) + "<w:ftr xmlns:w=\"" + kW + "\" xmlns:r=\"" + kR + "\">" +
           paragraph(styled("Footer") + "<w:jc w:val=\"right\"/>",
                     docx_runs(footer_text + "  \u00B7  ", style) +
                         "<w:r><w:rPr>" + style + "</w:rPr><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                         "<w:r><w:rPr>" + style + "</w:rPr><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>"
                         "<w:r><w:rPr>" + style + "</w:rPr><w:fldChar w:fldCharType=\"end\"/></w:r>") +
           "</w:ftr>";
}

// Called only with a non-empty array, as document_xml checks, because the width divides by the
// count. Each metric gets an equal integer share of kTextWidth: three metrics give 3137 each, 9411
// in all. A cell shows the value large and bold, a line break, then the label small.
std::string metrics_table(const Json& metrics) {
    const int width = kTextWidth / static_cast<int>(metrics.size());
    std::string grid;
    std::string cells;
    for (const Json& metric : metrics) {
        grid += "<w:gridCol w:w=\"" + std::to_string(width) + "\"/>";
        cells += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(width) + "\" w:type=\"dxa\"/><w:vAlign w:val=\"center\"/></w:tcPr>" +
                 paragraph("<w:spacing w:after=\"0\"/><w:jc w:val=\"center\"/>",
                           docx_runs(text_of(member(metric, "value")), run_style(18, true, "4843E2")) +
                               "<w:r><w:br/></w:r>" + docx_runs(text_of(member(metric, "label")), run_style(9, false, "62697B"))) +
                 "</w:tc>";
    }
    // The empty paragraph after the table separates it from the section heading that follows.
    return "<w:tbl><w:tblPr><w:tblStyle w:val=\"LightShading-Accent1\"/><w:tblW w:w=\"" + std::to_string(kTextWidth) +
           "\" w:type=\"dxa\"/><w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" "
           "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>" + grid + "</w:tblGrid><w:tr>" +
           cells + "</w:tr></w:tbl>" + paragraph("", "");
}

// Each item becomes its own paragraph in the given list style; numbers and bullets come from that
// style, not from the text.
std::string list_paragraphs(const Json& items, const char* style) {
    std::string out;
    for (const Json& item : items) out += paragraph(styled(style), docx_runs(text_of(item), run_style(10.5)));
    return out;
}

// Dispatches on kind. Any other kind, a missing one included, is rendered as labelled groups, and
// keepNext holds each label on the same page as the list under it.
std::string block_xml(const Json& block) {
    const std::string kind = text_of(member(block, "kind"));
    if (kind == "paragraph") return paragraph("", docx_runs(text_of(member(block, "text")), run_style(10.5)));
    if (kind == "ordered_list") return list_paragraphs(member(block, "items"), "ListNumber");
    if (kind == "bullet_list") return list_paragraphs(member(block, "items"), "ListBullet");
    std::string out;
    for (const Json& group : member(block, "groups")) {
        out += paragraph("<w:keepNext/>", docx_runs(text_of(member(group, "label")), run_style(11, true)));
        out += list_paragraphs(member(group, "items"), "ListBullet");
    }
    return out;
}

// The body runs in this order: title, subtitle, the metrics table when there are metrics, then
// each section's heading and blocks. The section properties must come last in the body; they set
// the A4 size, the margins and the footer.
std::string document_xml(const Json& document) {
    std::string body;
    body += paragraph(styled("Title"), docx_runs(text_of(member(document, "title")), run_style(24, true)));
    body += paragraph("", docx_runs(text_of(member(document, "subtitle")), run_style(10, false, "62697B")));
    const Json& metrics = member(document, "metrics");
    if (metrics.is_array() && !metrics.empty()) body += metrics_table(metrics);
    for (const Json& section : member(document, "sections")) {
        body += paragraph(styled("Heading1"), docx_runs(text_of(member(section, "title")), run_style(15, true, "4843E2")));
        for (const Json& block : member(section, "blocks")) body += block_xml(block);
    }
    body += "<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rId4\"/>"
            "<w:pgSz w:w=\"" + std::to_string(kPageWidth) + "\" w:h=\"" + std::to_string(kPageHeight) + "\"/>"
            "<w:pgMar w:top=\"" + std::to_string(kMargin22mm) + "\" w:right=\"" + std::to_string(kMargin22mm) +
            "\" w:bottom=\"" + std::to_string(kMargin20mm) + "\" w:left=\"" + std::to_string(kMargin22mm) +
            "\" w:header=\"567\" w:footer=\"567\" w:gutter=\"0\"/></w:sectPr>";
    return std::string(kXmlHead) + "<w:document xmlns:w=\"" + kW + "\" xmlns:r=\"" + kR + "\"><w:body>" + body +
           "</w:body></w:document>";
}

// An archive built in a memory buffer with libzip.
class MemoryZip {
public:
    // The archive writes into an empty, growable memory buffer instead of a file, and ZIP_TRUNCATE
    // starts it with no entries.
    MemoryZip() {
        zip_error_t error;
        zip_error_init(&error);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (!source_) throw IoError("docx archive could not be created");
        archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
        zip_error_fini(&error);
        if (!archive_) {
            zip_source_free(source_);
            throw IoError("docx archive could not be created");
        }
        // The source must outlive the archive's close, which is when its bytes are final.
        zip_source_keep(source_);
    }
    ~MemoryZip() {
        // If the archive is still open, because finish was never reached or failed, it is
        // discarded without writing. The kept source reference is released after that.
        if (archive_) zip_discard(archive_);
        zip_source_free(source_);
    }
    MemoryZip(const MemoryZip&) = delete;
    MemoryZip& operator=(const MemoryZip&) = delete;

    // With the last argument 0, libzip neither copies nor frees a part's bytes, and it reads them
    // only when the archive is closed. Each string is therefore kept in parts_ until then, and
    // unique_ptr keeps each buffer at a fixed address as the vector grows.
    void add(const char* name, std::string contents) {
        parts_.push_back(std::make_unique<std::string>(std::move(contents)));
        zip_source_t* part = zip_source_buffer(archive_, parts_.back()->data(), parts_.back()->size(), 0);
        if (!part) throw IoError("docx part could not be added");
        if (zip_file_add(archive_, name, part, ZIP_FL_ENC_UTF_8) < 0) {
            // When zip_file_add fails the source is still the caller's to free; on success the
            // archive owns it.
            zip_source_free(part);
            throw IoError("docx part could not be added");
        }
    }

    std::string finish() {
        // Closing is when libzip writes every part into the memory source.
        const int closed = zip_close(archive_);
        if (closed != 0) throw IoError("docx archive could not be written");
        // Cleared so the destructor does not discard an archive that is already closed.
        archive_ = nullptr;
        zip_stat_t stat;
        // The source is reopened for reading to copy the finished bytes out; a short read counts
        // as failure.
        if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0) throw IoError("docx archive could not be read");
        std::string bytes(stat.size, '\0');
        const zip_int64_t n = zip_source_read(source_, bytes.data(), stat.size);
        zip_source_close(source_);
        if (n < 0 || static_cast<zip_uint64_t>(n) != stat.size) throw IoError("docx archive could not be read");
        return bytes;
    }

private:
    zip_source_t* source_ = nullptr;
    zip_t* archive_ = nullptr;
    std::vector<std::unique_ptr<std::string>> parts_;
};

}  // namespace

// Splits text at tab and line-break characters so that each one is written as a tab or break
// element. Each stretch of text and each tab or break becomes its own run, all with the same
// properties. Scanning byte by byte works on UTF-8, whose multibyte sequences never contain these
// ASCII bytes. Example: "a\r\nb\tc" gives run a, a break, run b, a tab, run c.
std::string docx_runs(const std::string& text_value, const std::string& run_properties) {
    const std::string open = "<w:r><w:rPr>" + run_properties + "</w:rPr>";
    std::string out;
    std::string pending;
    const auto flush_text = [&] {
        if (pending.empty()) return;
        out += open + "<w:t xml:space=\"preserve\">" + escape_xml(pending) + "</w:t></w:r>";
        pending.clear();
    };
    // Text is made valid UTF-8 first, so escape_xml decodes only well-formed input.
    const std::string clean = text::to_valid_utf8(text_value);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        if (c == '\r' || c == '\n' || c == '\t') {
            flush_text();
            // A CR followed by LF is one line break, not two; a lone CR or a lone LF is also one.
            if (c == '\r' && i + 1 < clean.size() && clean[i + 1] == '\n') ++i;
            out += open + (c == '\t' ? "<w:tab/>" : "<w:br/>") + "</w:r>";
            continue;
        }
        pending += c;
    }
    flush_text();
    return out;
}

// Parts are added in a fixed order, with [Content_Types].xml first. Each name here must match its
// Override in content_types and its relationship target.
std::string docx_bytes(const Json& document) {
    MemoryZip zip;
    zip.add("[Content_Types].xml", content_types());
    zip.add("_rels/.rels", package_relationships());
    zip.add("docProps/core.xml", core_properties(text_of(member(document, "title"))));
    zip.add("docProps/app.xml", app_properties());
    zip.add("word/_rels/document.xml.rels", document_relationships());
    zip.add("word/document.xml", document_xml(document));
    zip.add("word/styles.xml", styles());
    zip.add("word/numbering.xml", numbering());
    zip.add("word/settings.xml", settings());
    zip.add("word/footer1.xml", footer(text_of(member(document, "footer"))));
    return zip.finish();
}

std::filesystem::path render_docx(const Json& document, const std::filesystem::path& target) {
    // The whole package is built in memory first, so a failure while building leaves the target
    // untouched; atomic_write then replaces the file in one step.
    const std::string bytes = docx_bytes(document);
    fs::ensure_directory(target.parent_path());
    fs::atomic_write(target, bytes, fs::Sync::kYes);
    return target;
}

}  // namespace tallwick
