/*
 * Renders a brief document (title, subtitle, metrics and sections of blocks) to an A4 PDF in
 * memory with cairo and pango, drawing every glyph from one font file that must hold the probe
 * glyph. choose_font picks that file, and font_map_for wraps it in a cached pango font map that
 * knows no other face. Under render_mutex, render drives a PdfWriter through the title, subtitle,
 * metrics table and each section in order. PdfWriter keeps a top-down cursor `y_` and a page
 * counter, breaks pages when a line would cross the bottom margin and draws the footer before each
 * page is shown. pdf_bytes maps other standard exceptions to BriefExportError, and render_pdf
 * writes the finished bytes to disk.
 */
#include "brief/pdf_renderer.h"

#include "base/fs.h"
#include "base/text.h"
#include "brief/brief_document.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tallwick {
namespace {

constexpr double mm(double millimetres) { return millimetres * 72.0 / 25.4; }

constexpr double kPageWidth = mm(210);
constexpr double kPageHeight = mm(297);
constexpr double kLeft = mm(22);
// 22 mm left margin plus 166 mm of content leaves 22 mm on the right of the 210 mm page.
constexpr double kContentWidth = mm(166);
constexpr double kTop = mm(20);
// A y coordinate measured from the top edge, about 785.2 points, where text must stop.
constexpr double kBottom = kPageHeight - mm(20);
// Used to test whether a face covers Chinese text.
constexpr char32_t kProbeGlyph = 0x4E2D;  // 中

struct Colour {
    double r, g, b;
};
// Unpacks 0xRRGGBB into channels from 0 to 1, e.g. 0x5148E5 gives r = 0x51 / 255, about 0.318.
constexpr Colour hex(unsigned value) {
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Sizes and spacing are in points; `leading` is the height of the box each line occupies.
// `space_before` is dropped at the top of a page, and `keep_with_next` marks headings that should
// not be left alone at a page foot.
struct ParagraphStyle {
    double size;
    double leading;
    Colour colour;
    double space_before;
    double space_after;
    bool keep_with_next;
};

const ParagraphStyle kBody{10.5, 17, hex(0x252A3D), 0, mm(5), false};
const ParagraphStyle kList{10.5, 17, hex(0x252A3D), 0, mm(3), false};
const ParagraphStyle kTitle{23, 30, hex(0x151A2D), 0, mm(3), false};
const ParagraphStyle kSubtitle{9.5, 17, hex(0x697087), 0, mm(8), false};
const ParagraphStyle kHeading{14, 20, hex(0x5148E5), mm(5), mm(3), true};
const ParagraphStyle kGroup{11, 16, hex(0x20253A), mm(2), mm(1), true};

// Lets unique_ptr own C handles and release them with the library's own free function.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// Adapts g_object_unref to void* so ObjectPtr can hold pango layouts and contexts, which are cast
// back where used.
void unref_object(void* p) { g_object_unref(p); }
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using FcPatternPtr = std::unique_ptr<FcPattern, Deleter<FcPattern, FcPatternDestroy>>;
using FcConfigPtr = std::unique_ptr<FcConfig, Deleter<FcConfig, FcConfigDestroy>>;
using ObjectPtr = std::unique_ptr<void, Deleter<void, unref_object>>;

// ---------------------------------------------------------------------------------------------
// The font

struct ChosenFont {
    std::string file;
    std::string family;
};

// nullopt when the pattern carries no family name.
std::optional<std::string> family_of(FcPattern* pattern) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch || !family) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(family));
}

// False when the pattern has no character set.
bool has_probe_glyph(FcPattern* pattern) {
    FcCharSet* charset = nullptr;
    return FcPatternGetCharSet(pattern, FC_CHARSET, 0, &charset) == FcResultMatch && FcCharSetHasChar(charset, kProbeGlyph);
}

// The first face of a font file (a collection holds several) that has the probe glyph.
std::optional<ChosenFont> font_in_file(const std::filesystem::path& file) {
    std::error_code error;
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    // `count` starts at 1 so the loop runs at least once; FcFreeTypeQuery stores the file's real
    // face count in it, so the loop then covers every face of a collection.
    int count = 1;
    for (int index = 0; index < count; ++index) {
        FcPatternPtr face(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), index, nullptr, &count));
        // A face that cannot be queried ends the search for the whole file.
        if (!face) return std::nullopt;
        const auto family = family_of(face.get());
        if (family && has_probe_glyph(face.get())) return ChosenFont{file.string(), *family};
    }
    return std::nullopt;
}

// The system's best face for Simplified Chinese, through the fontconfig configuration in effect
// (FONTCONFIG_FILE included), read afresh so that a changed configuration is seen.
std::optional<ChosenFont> system_font() {
    // A fresh configuration on each call; it is released when this function returns.
    FcConfigPtr config(FcInitLoadConfigAndFonts());
    if (!config) return std::nullopt;
    // Asks for a face for the zh-cn language whose charset includes the probe glyph.
    FcPatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn")));
    if (!pattern) return std::nullopt;
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, kProbeGlyph);
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    // Configuration substitutions run before the defaults are filled in, then the best match is
    // taken.
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternPtr match(FcFontMatch(config.get(), pattern.get(), &result));
    FcChar8* file = nullptr;
    // The best match may still lack the glyph, so it is checked again; a file path is required
    // because the font map loads fonts by file.
    if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !has_probe_glyph(match.get())) {
        return std::nullopt;
    }
    const auto family = family_of(match.get());
    if (!family) return std::nullopt;
    // `file` points into `match`, so it is copied into the string before `match` is destroyed.
    return ChosenFont{reinterpret_cast<const char*>(file), *family};
}

// Tries the resolver's file, then Windows fonts, then fontconfig, keeping the first candidate with
// the probe glyph. An empty path from the resolver falls through to the next source.
ChosenFont choose_font(const FontResolver& resolver) {
    if (resolver) {
        if (auto font = font_in_file(resolver())) return *font;
    }
    // Where the Windows fonts are reachable, Microsoft YaHei and then SimSun, as on Windows.
    if (const char* windir = std::getenv("WINDIR"); windir && *windir) {
        // The first file in this order that has the glyph wins.
        for (const char* name : {"msyh.ttc", "simsun.ttc"}) {
            if (auto font = font_in_file(std::filesystem::path(windir) / "Fonts" / name)) return *font;
        }
    }
    if (auto font = system_font()) return *font;
    throw BriefExportError("pdf_font_unavailable");
}

// A font map that knows only the chosen file, so every glyph of the document comes from the one
// embedded font and nothing falls back to another face. One map per font file serves the whole
// process: a map's font caches live as long as the map, so one made per export would grow without
// end. Renders take turns (`render_mutex`), since a map is not meant for two threads at once.
std::mutex render_mutex;

// Cached by file path, with a configuration holding only that file. The static map is not locked
// here; the only caller, the PdfWriter constructor, runs while render holds render_mutex.
PangoFontMap* font_map_for(const ChosenFont& font) {
    static std::map<std::string, PangoFontMap*> maps;  // kept for the life of the process
    if (const auto found = maps.find(font.file); found != maps.end()) return found->second;
    FcConfigPtr config(FcConfigCreate());
    if (!config || !FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(font.file.c_str()))) {
        throw BriefExportError("pdf_font_unavailable");
    }
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!map) throw BriefExportError("pdf_render_failed");
    // The map is given the configuration before it is cached and used.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config.get());
    maps.emplace(font.file, map);
    return map;
}

// ---------------------------------------------------------------------------------------------
// Layout

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Text as the layout engine takes it: valid UTF-8 without C0 controls other than the tab and
// line breaks. It is set as plain text, never parsed as markup.
std::string plain(const std::string& value) {
    std::string out;
    for (const char32_t cp : text::decode(value)) {
        // Drops carriage returns and other controls below 0x20, so "a\r\nb" becomes "a\nb".
        if (cp < 0x20 && cp != U'\t' && cp != U'\n') continue;
        text::append_utf8(out, cp);
    }
    return out;
}

// Holds the page state of one export: construct, then call paragraph and metrics in reading order,
// then finish once.
class PdfWriter {
public:
    PdfWriter(const ChosenFont& font, const std::string& title, const std::string& footer)
        : footer_(footer), family_(font.family), font_map_(font_map_for(font)) {
        // The surface streams its output into `bytes_`, which is declared first so it outlives the
        // surface.
        surface_.reset(cairo_pdf_surface_create_for_stream(&PdfWriter::collect, &bytes_, kPageWidth, kPageHeight));
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_TITLE, plain(title).c_str());
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_AUTHOR, "Tallwick");
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_CREATOR, "Tallwick");
        cr_.reset(cairo_create(surface_.get()));
        context_.reset(pango_font_map_create_context(font_map_));
        PangoContext* context = static_cast<PangoContext*>(context_.get());
        // At 72 dpi, pango sizes and cairo coordinates are both in points.
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_language(context, pango_language_from_string("zh-cn"));
        cairo_font_options_t* options = cairo_font_options_create();
        // Unhinted metrics keep line widths, and so line breaks, independent of rasterisation.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_update_context(cr_.get(), context);
        // Throws before anything is drawn if the chosen face cannot draw Chinese.
        check_font();
        y_ = kTop;
    }

    void paragraph(const std::string& value, const ParagraphStyle& style, const std::string& bullet = {},
                   double indent = 0, const std::optional<double>& next_first_line = std::nullopt) {
        // The text is wrapped to the width left after the indent, where a bullet or number hangs.
        ObjectPtr layout = make_layout(value, style.size, kContentWidth - indent);
        PangoLayout* text_layout = static_cast<PangoLayout*>(layout.get());
        const int lines = pango_layout_get_line_count(text_layout);
        // `before` only feeds the keep-with-next estimate below.
        const double before = at_page_top() ? 0 : style.space_before;
        // A heading stays with the first line after it when the two fit on a page together.
        if (style.keep_with_next && next_first_line) {
            // For a one-line heading followed by a body paragraph: 14.17 before + 20 + 8.5 after +
            // 17 = about 59.7, so a new page starts once `y_` passes about 725.5.
            const double needed = before + lines * style.leading + style.space_after + *next_first_line;
            // The second test skips the break when the heading and its next line would not fit
            // together even on a fresh page.
            if (y_ + needed > kBottom && kTop + needed - before <= kBottom) new_page();
        }
        if (!at_page_top()) y_ += style.space_before;
        ObjectPtr bullet_layout = bullet.empty() ? nullptr : make_layout(bullet, style.size, indent);
        for (int i = 0; i < lines; ++i) {
            // A line at the top of a page is drawn even if it is taller than the page, so the loop
            // never breaks pages without end.
            if (y_ + style.leading > kBottom && !at_page_top()) new_page();
            PangoLayoutLine* line = pango_layout_get_line_readonly(text_layout, i);
            const double baseline = baseline_in(line, style.leading);
            set_colour(style.colour);
            // The marker is drawn on the first line only; later lines wrap at the indent.
            if (i == 0 && bullet_layout) {
                cairo_move_to(cr_.get(), kLeft, baseline);
                pango_cairo_show_layout_line(cr_.get(),
                                             pango_layout_get_line_readonly(static_cast<PangoLayout*>(bullet_layout.get()), 0));
            }
            cairo_move_to(cr_.get(), kLeft + indent, baseline);
            pango_cairo_show_layout_line(cr_.get(), line);
            y_ += style.leading;
        }
        y_ += style.space_after;
    }

    // The height a paragraph's first line needs below a heading: its space before and one line.
    static double first_line(const ParagraphStyle& style) { return style.space_before + style.leading; }

    // One equal-width column per metric; the height comes from the tallest value-and-label pair.
    // Expects a non-empty array, which render guarantees.
    void metrics(const Json& metrics) {
        const std::size_t columns = metrics.size();
        const double cell_width = kContentWidth / static_cast<double>(columns);
        const double padding = mm(4);
        std::vector<std::pair<ObjectPtr, ObjectPtr>> cells;
        double content = 0;
        for (const Json& metric : metrics) {
            // Values at 17 points and labels at 8 points, both centred in their column.
            ObjectPtr value = make_layout(text_of(member(metric, "value")), 17, cell_width, true);
            ObjectPtr label = make_layout(text_of(member(metric, "label")), 8, cell_width, true);
            content = std::max(content, height_of(value) + height_of(label));
            cells.emplace_back(std::move(value), std::move(label));
        }
        const double height = padding * 2 + content;
        // The whole table moves to the next page rather than splitting.
        if (y_ + height > kBottom && !at_page_top()) new_page();
        cairo_t* cr = cr_.get();
        set_colour(hex(0xF5F5FF));
        cairo_rectangle(cr, kLeft, y_, kContentWidth, height);
        cairo_fill(cr);
        cairo_set_line_width(cr, 0.5);
        set_colour(hex(0xE7E7F2));
        // Dividers run between columns only, so there are columns − 1 of them.
        for (std::size_t i = 1; i < columns; ++i) {
            cairo_move_to(cr, kLeft + cell_width * static_cast<double>(i), y_);
            cairo_line_to(cr, kLeft + cell_width * static_cast<double>(i), y_ + height);
        }
        cairo_stroke(cr);
        set_colour(hex(0xDDDDF0));
        cairo_rectangle(cr, kLeft, y_, kContentWidth, height);
        cairo_stroke(cr);
        for (std::size_t i = 0; i < columns; ++i) {
            const double x = kLeft + cell_width * static_cast<double>(i);
            const double value_height = height_of(cells[i].first);
            // Centres each pair vertically, e.g. content 40 with a pair of 30 gives top = y_ +
            // padding + 5.
            const double top = y_ + padding + (content - value_height - height_of(cells[i].second)) / 2;
            set_colour(hex(0x5148E5));
            cairo_move_to(cr, x, top);
            pango_cairo_show_layout(cr, static_cast<PangoLayout*>(cells[i].first.get()));
            set_colour(hex(0x697087));
            cairo_move_to(cr, x, top + value_height);
            pango_cairo_show_layout(cr, static_cast<PangoLayout*>(cells[i].second.get()));
        }
        y_ += height + mm(5);
    }

    // Draws the last footer and shows the last page. The context is released before the surface is
    // finished, and a bad surface status becomes pdf_render_failed.
    std::string finish() {
        draw_footer();
        cairo_show_page(cr_.get());
        cr_.reset();
        // Finishing flushes the remaining output through collect into `bytes_`.
        cairo_surface_finish(surface_.get());
        if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) throw BriefExportError("pdf_render_failed");
        surface_.reset();
        return std::move(bytes_);
    }

private:
    // Appends each chunk cairo emits and always reports success.
    static cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    }

    // The chosen face must really be the one that draws: a file that fontconfig lists but that
    // does not load, or loads without Chinese, is refused rather than printed as empty boxes.
    void check_font() {
        // Checked at body size, 10.5 points.
        FontDescription description = describe(10.5);
        PangoFont* font = pango_font_map_load_font(font_map_, static_cast<PangoContext*>(context_.get()), description.get());
        const bool usable = font && pango_font_has_char(font, kProbeGlyph);
        if (font) g_object_unref(font);
        if (!usable) throw BriefExportError("pdf_font_unavailable");
    }

    FontDescription describe(double size) const {
        FontDescription description(pango_font_description_new());
        pango_font_description_set_family(description.get(), family_.c_str());
        // The absolute size is in device units, which the 72 dpi context makes points.
        pango_font_description_set_absolute_size(description.get(), size * PANGO_SCALE);
        return description;
    }

    ObjectPtr make_layout(const std::string& value, double size, double width, bool centred = false) {
        PangoLayout* layout = pango_layout_new(static_cast<PangoContext*>(context_.get()));
        FontDescription description = describe(size);
        pango_layout_set_font_description(layout, description.get());
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        // Breaks at word boundaries and within a word only when it is too long for the line.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (centred) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        const std::string clean = plain(value);
        pango_layout_set_text(layout, clean.c_str(), static_cast<int>(clean.size()));
        return ObjectPtr(layout);
    }

    // Height of the whole layout in points.
    static double height_of(const ObjectPtr& layout) {
        int width = 0, height = 0;
        pango_layout_get_size(static_cast<PangoLayout*>(layout.get()), &width, &height);
        return static_cast<double>(height) / PANGO_SCALE;
    }

    // The baseline of a line centred in a box of the style's leading.
    double baseline_in(PangoLayoutLine* line, double leading) const {
        PangoRectangle logical{};
        pango_layout_line_get_extents(line, nullptr, &logical);
        // Pango gives the logical top as a negative offset from the baseline, so negating it
        // yields the ascent. For leading 17, height 13 and ascent 10, the baseline is y_ + 2 + 10.
        const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
        const double height = static_cast<double>(logical.height) / PANGO_SCALE;
        return y_ + (leading - height) / 2 + ascent;
    }

    void set_colour(const Colour& colour) { cairo_set_source_rgb(cr_.get(), colour.r, colour.g, colour.b); }

    // `y_` only grows until a new page resets it, so this means nothing has been placed on the
    // page yet.
    bool at_page_top() const { return y_ <= kTop; }

    void new_page() {
        draw_footer();
        cairo_show_page(cr_.get());
        ++page_;
        y_ = kTop;
    }

    void draw_footer() {
        // 12 mm above the page's lower edge, below the 20 mm text margin.
        const double baseline = kPageHeight - mm(12);
        set_colour(hex(0x7A8092));
        ObjectPtr text_layout = make_layout(footer_, 8, kContentWidth);
        cairo_move_to(cr_.get(), kLeft, baseline);
        // Only the first line of the footer text is drawn.
        pango_cairo_show_layout_line(cr_.get(), pango_layout_get_line_readonly(static_cast<PangoLayout*>(text_layout.get()), 0));
        ObjectPtr number = make_layout(std::to_string(page_), 8, kContentWidth);
        PangoRectangle logical{};
        PangoLayoutLine* line = pango_layout_get_line_readonly(static_cast<PangoLayout*>(number.get()), 0);
        pango_layout_line_get_extents(line, nullptr, &logical);
        // Right-aligns the page number at 188 mm, the right edge of the content area.
        cairo_move_to(cr_.get(), mm(188) - static_cast<double>(logical.width) / PANGO_SCALE, baseline);
        pango_cairo_show_layout_line(cr_.get(), line);
    }

    std::string bytes_;
    std::string footer_;
    std::string family_;
    PangoFontMap* font_map_;  // shared, never released (font_map_for)
    ObjectPtr context_;
    Surface surface_;
    Context cr_;
    double y_ = 0;
    int page_ = 1;
};

// The first line that follows a section heading, for keeping the heading with it.
double first_line_of(const Json& block) {
    // Groups use the group style, paragraphs the body style, and any other kind the list style;
    // e.g. a group gives mm(2) + 16, about 21.7 points.
    const std::string kind = text_of(member(block, "kind"));
    if (kind == "project_group" || kind == "daily_group") return PdfWriter::first_line(kGroup);
    return PdfWriter::first_line(kind == "paragraph" ? kBody : kList);
}

// Kinds other than paragraph and the two lists are drawn as labelled groups of bulleted items.
void write_block(PdfWriter& pdf, const Json& block) {
    const std::string kind = text_of(member(block, "kind"));
    if (kind == "paragraph") return pdf.paragraph(text_of(member(block, "text")), kBody);
    if (kind == "ordered_list" || kind == "bullet_list") {
        std::size_t number = 0;
        for (const Json& item : member(block, "items")) {
            // Numbering restarts with each ordered list, e.g. "1.", "2.", with a wider 8 mm indent
            // for the numbers than the 5 mm for bullets.
            const std::string bullet = kind == "ordered_list" ? std::to_string(++number) + "." : "\u2022";
            pdf.paragraph(text_of(item), kList, bullet, kind == "ordered_list" ? mm(8) : mm(5));
        }
        return;
    }
    for (const Json& group : member(block, "groups")) {
        // Each group label is kept with the first line of its items.
        pdf.paragraph(text_of(member(group, "label")), kGroup, {}, 0, PdfWriter::first_line(kList));
        for (const Json& item : member(group, "items")) pdf.paragraph(text_of(item), kList, "\u2022", mm(5));
    }
}

std::string render(const Json& document, const FontResolver& resolver) {
    // The font is chosen before taking the lock; only the font map and drawing are serialised.
    const ChosenFont font = choose_font(resolver);
    std::lock_guard lock(render_mutex);
    PdfWriter pdf(font, text_of(member(document, "title")), text_of(member(document, "footer")));
    // The title appears both as the first paragraph and in the PDF metadata.
    pdf.paragraph(text_of(member(document, "title")), kTitle);
    pdf.paragraph(text_of(member(document, "subtitle")), kSubtitle);
    const Json& metrics = member(document, "metrics");
    if (metrics.is_array() && !metrics.empty()) pdf.metrics(metrics);
    for (const Json& section : member(document, "sections")) {
        const Json& blocks = member(section, "blocks");
        // With no blocks, the heading only needs room for itself.
        const double next = blocks.is_array() && !blocks.empty() ? first_line_of(blocks[0]) : 0;
        pdf.paragraph(text_of(member(section, "title")), kHeading, {}, 0, next);
        for (const Json& block : blocks) write_block(pdf, block);
    }
    return pdf.finish();
}

}  // namespace

// BriefExportError passes through unchanged, while any other std::exception becomes
// pdf_render_failed.
std::string pdf_bytes(const Json& document, const FontResolver& resolver) {
    try {
        return render(document, resolver);
    } catch (const BriefExportError&) {
        throw;
    } catch (const std::exception&) {
        throw BriefExportError("pdf_render_failed");
    }
}

// The bytes are fully rendered before the file system is touched, so a render failure writes
// nothing.
std::filesystem::path render_pdf(const Json& document, const std::filesystem::path& target, const FontResolver& resolver) {
    const std::string bytes = pdf_bytes(document, resolver);
    fs::ensure_directory(target.parent_path());
    fs::atomic_write(target, bytes, fs::Sync::kYes);
    return target;
}

}  // namespace tallwick
