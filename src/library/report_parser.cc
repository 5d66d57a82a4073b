/*
 * Reads a daily-report Markdown file into a facts object and writes such facts back as Markdown.
 * parse_daily_report walks the lines, uses level 1–2 headings to pick a section and deeper
 * headings to pick an outcome's project. Each line is cleaned by clean_fact_text: links become
 * their text, local paths become just their file names, and list marks, tags, dates and
 * placeholders are removed. render_daily_report_view writes the facts out with headings that
 * section_of recognises again, and placeholders that is_placeholder drops again.
 * normalize_report_for_view passes a report through both only when it has an outcomes heading.
 */
#include "library/report_parser.h"

#include "base/errors.h"
#include "base/regex.h"
#include "base/text.h"
#include "report/local_report_writer.h"

#include <array>
#include <cctype>
#include <map>
#include <optional>

namespace tallwick {
namespace {

// A path runs to the first line break or one of these characters.
#define PATH_BODY R"([^\r\n，。；;、'"<>]*)"

// Group 1 is the run of hashes, which gives the heading level; group 2 is the title without
// surrounding spaces.
const Regex& heading_pattern() {
    static const Regex re(R"(^\s*(#{1,6})\s+(.+?)\s*$)");
    return re;
}
const Regex& list_prefix() {
    static const Regex re(R"(^\s*(?:[-*+]\s+|\d+[.)]\s+))");
    return re;
}
const Regex& checkbox_prefix() {
    static const Regex re(R"(^\s*\[[ xX]\]\s*)");
    return re;
}
const Regex& link_pattern() {
    static const Regex re(R"(!?\[([^\]]*)\]\([^)]*\))");
    return re;
}
const Regex& file_metadata_line() {
    static const Regex re(R"(^\s*(?:[-*+]\s+)?(?:\[[ xX]\]\s*)?文件[：:])");
    return re;
}
const Regex& evidence_link_line() {
    static const Regex re(R"(^\s*(?:文件|证据)[：:]\s*!?\[([^\]\r\n]+)\]\([^)\r\n]*\)\s*$)");
    return re;
}
const Regex& plain_evidence_line() {
    static const Regex re(R"(^\s*(?:[-*+]\s+)?证据[：:]\s*(.+?)\s*$)");
    return re;
}
const Regex& tag_pattern() {
    static const Regex re(R"((?<!\S)#[^\s#]+)");
    return re;
}
const Regex& trailing_date() {
    static const Regex re(R"(\s*(?:📅\s*)?\d{4}-\d{2}-\d{2}\s*$)");
    return re;
}
const Regex& inline_marks() {
    static const Regex re(R"([*_~`]+)");
    return re;
}
const Regex& edge_marks() {
    static const Regex re(R"(^[ \t\-—·|]+|[ \t\-—·|]+$)");
    return re;
}
const Regex& item_separator() {
    static const Regex re(R"([；;]\s*)");
    return re;
}

// The three kinds of local path in one pass, so that a label is never matched again.
const Regex& local_paths(bool rooted) {
    static const Regex with_rooted(
        R"((?<file>(?<![A-Za-z0-9_])file://)" PATH_BODY R"()|(?<drive>(?<![A-Za-z0-9_])(?:[A-Za-z]:[\\/]|\\\\))" PATH_BODY
        R"()|(?<rooted>(?<![A-Za-z0-9_:/])/(?!/))" PATH_BODY R"())",
        Regex::kIgnoreCase);
    // The rooted branch here is (?!), which never matches, so the group names stay the same and
    // m.matched("file") works with either pattern.
    static const Regex without_rooted(
        R"((?<file>(?<![A-Za-z0-9_])file://)" PATH_BODY R"()|(?<drive>(?<![A-Za-z0-9_])(?:[A-Za-z]:[\\/]|\\\\))" PATH_BODY
        R"()|(?<rooted>(?!))" PATH_BODY R"())",
        Regex::kIgnoreCase);
    return rooted ? with_rooted : without_rooted;
}

std::string replace_paths(std::string_view text, bool rooted) {
    return local_paths(rooted).replace(text, [](const RegexMatch& m) {
        return local_path_label(m.group(0), m.matched("file"));
    });
}

// Turns %XX escapes into bytes, e.g. "x%20y" gives "x y"; a '%' without two hex digits after it
// stays as it is. The bytes are then made into valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return text::to_valid_utf8(out);
}

bool is_placeholder(const std::string& value) {
    std::string trimmed = value;
    // Trailing sentence marks do not make a placeholder a fact.
    static const Regex trailing(R"([。；;，,]+$)");
    // A value such as the "none" placeholder followed by a full stop still counts as a
    // placeholder.
    trimmed = trailing.replace_literal(trimmed, "");
    // The empty string is in the list, so an empty cleaned value is also treated as a placeholder.
    static const std::array<const char*, 8> kPlaceholders = {"无",     "暂无",         "待补充",
                                                             "没有文件变更", "未记录文件变更", "今日没有记录到可汇总的工作成果",
                                                             "未填写", ""};
    for (const char* p : kPlaceholders) {
        if (trimmed == p) return true;
    }
    return false;
}

std::vector<std::string> split_items(std::string_view line) {
    std::vector<std::string> items;
    // The whole line is cleaned first, so its list mark goes before the split. Each part on either
    // side of "；" or ";" is then cleaned again, and parts that come out empty are dropped.
    for (const std::string& part : item_separator().split(clean_fact_text(line))) {
        std::string cleaned = clean_fact_text(part);
        if (!cleaned.empty()) items.push_back(std::move(cleaned));
    }
    return items;
}

std::string clean_evidence_label(std::string_view raw) {
    const std::string label = text::collapse_whitespace(raw);
    static const Regex leading_path(R"(^(?:file://|[A-Za-z]:[\\/]|\\\\|/))", Regex::kIgnoreCase);
    // A label that starts with a path is taken as a whole path and shrinks to its last name.
    if (leading_path.contains(label)) {
        const bool file_link = text::casefold(label.substr(0, std::min<std::size_t>(7, label.size()))) == "file://";
        return local_path_label(label, file_link);
    }
    // Otherwise only file links and drive paths are replaced inside the text. A bare rooted path
    // is replaced only after a word that introduces a location, so ordinary slashes in a label
    // survive.
    std::string out = replace_paths(label, false);
    // A rooted path right after a word that introduces a location.
    static const Regex after_word(R"((详见|另见|位于|路径[：:]?|文件[：:]?)\s*((?<![A-Za-z0-9_:/])/(?!/))" PATH_BODY ")");
    return after_word.replace(out, [](const RegexMatch& m) {
        // Keeps the introducing word and replaces only the path after it.
        return m.str(1) + local_path_label(m.group(2), false);
    });
}

const char* section_of(const std::string& heading) {
    std::string compact;
    // Whitespace is removed before matching, so spaced-out headings still match an alias. Aliases
    // are substring tests, tried in table order, and the first section that matches wins.
    for (const std::string& piece : text::split_whitespace(heading)) compact += piece;
    static const std::pair<const char*, std::vector<const char*>> kSections[] = {
        {"outcomes", {"今日成果", "今日工作", "今日工作内容"}},
        {"progress", {"关键进展"}},
        {"decisions", {"沟通与决策", "关键决策"}},
        {"risks", {"问题与风险", "遇到的问题与风险"}},
        {"next_steps", {"明日计划", "下一步行动"}},
        {"evidence", {"文件变更"}},
    };
    for (const auto& [section, aliases] : kSections) {
        for (const char* alias : aliases) {
            if (compact.find(alias) != std::string::npos) return section;
        }
    }
    return nullptr;
}

}  // namespace

std::string local_path_label(std::string_view raw, bool file_link) {
    std::string path(raw);
    if (file_link) {
        // The path part of a file link: after "file://" and the host, percent-escapes decoded.
        std::string rest = path.substr(std::min<std::size_t>(7, path.size()));
        const std::size_t slash = rest.find('/');
        // A file link with no slash after the host has no path part, which ends in the fallback
        // label.
        path = slash == std::string::npos ? std::string() : percent_decode(rest.substr(slash));
    }
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string label = slash == std::string::npos ? path : path.substr(slash + 1);
    if (label.size() >= 2 && label[1] == ':' && label.size() == 2) label.clear();  // a bare drive
    return label.empty() ? "本地文件" : label;
}

std::string clean_fact_text(std::string_view raw) {
    // The order matters: link text is kept before paths are replaced, and the list mark and
    // checkbox are removed once each from the start. Hash tags go everywhere, then one trailing
    // date, then emphasis marks.
    std::string s = link_pattern().replace(raw, [](const RegexMatch& m) { return m.str(1); });
    s = replace_paths(s, true);
    s = list_prefix().replace_literal(s, "", 1);
    s = checkbox_prefix().replace_literal(s, "", 1);
    s = tag_pattern().replace_literal(s, "");
    s = trailing_date().replace_literal(s, "", 1);
    s = inline_marks().replace_literal(s, "");
    // Whitespace is collapsed before edge dashes, bars and dots are trimmed, so the placeholder
    // test sees the bare text.
    s = edge_marks().replace_literal(text::collapse_whitespace(s), "");
    return is_placeholder(s) ? std::string() : s;
}

Json parse_daily_report(const std::string& markdown, const std::string& report_date) {
    check_report_date(report_date);
    Json facts = Json::object();
    facts["date"] = report_date;
    facts["summary"] = "";
    facts["outcomes"] = Json::array();
    for (const char* key : {"progress", "decisions", "risks", "next_steps"}) facts[key] = Json::array();
    facts["evidence"] = Json::array();

    // Only sections that actually have items get an entry here. They are copied into facts after
    // the walk, in the map's key order.
    std::map<std::string, text::DistinctTexts> lists;  // progress, decisions, risks, next_steps
    const char* section = nullptr;
    std::string project = kUnclassifiedGroup;
    // The outcome that later evidence lines attach to; add_evidence drops a label when it is
    // unset.
    std::optional<std::size_t> current;  // index of the current outcome
    bool summary_taken = false;
    std::string summary;

    auto add_evidence = [&](const std::string& raw_label) {
        const std::string label = clean_evidence_label(raw_label);
        if (label.empty() || !current) return;
        Json& outcome = facts["outcomes"][*current];
        outcome["evidence_labels"].push_back(label);
        facts["evidence"].push_back({{"source_id", outcome["source_id"]}, {"label", label}});
    };

    for (const std::string& line : text::split_lines(markdown)) {
        if (const auto h = heading_pattern().full_match(line)) {
            const std::size_t level = h->group(1).size();
            const std::string title = clean_fact_text(h->group(2));
            // A level 1 or 2 heading starts a new section, or none if the title is unknown. It
            // also resets the project to the unclassified group and stops evidence from attaching
            // to earlier outcomes.
            if (level <= 2) {
                section = section_of(title);
                project = kUnclassifiedGroup;
                current.reset();
            } else if (section != nullptr && std::string(section) == "outcomes" && !title.empty()) {
                project = title;
                current.reset();
            }
            continue;
        }
        // Lines before any known section, blank lines and the whole file-change section are
        // ignored.
        if (text::strip(line).empty() || section == nullptr || std::string(section) == "evidence") continue;
        const bool outcomes = std::string(section) == "outcomes";
        // File metadata lines never become outcomes; in the outcomes section only their link form
        // is kept, as evidence.
        if (file_metadata_line().contains(line)) {
            if (outcomes) {
                if (const auto m = evidence_link_line().full_match(line)) add_evidence(m->str(1));
            }
            continue;
        }
        if (outcomes) {
            if (const auto m = evidence_link_line().full_match(line)) {
                add_evidence(m->str(1));
                continue;
            }
            if (const auto m = plain_evidence_line().full_match(line)) {
                add_evidence(m->str(1));
                continue;
            }
            const std::vector<std::string> items = split_items(line);
            if (items.empty()) continue;
            // The first plain, non-list line before any project heading becomes the summary, once
            // only. Resetting current keeps evidence after it from attaching to an earlier
            // outcome.
            if (project == kUnclassifiedGroup && !list_prefix().contains(line) && !summary_taken) {
                summary = clean_fact_text(line);
                summary_taken = true;
                current.reset();
                continue;
            }
            for (const std::string& item : items) {
                bool seen = false;
                // An item whose text matches, ignoring case, an outcome already recorded under the
                // same project is skipped. current then stays on the last new outcome.
                for (const Json& o : facts["outcomes"]) {
                    seen = seen || (o["project"] == project &&
                                    text::casefold(o["text"].get<std::string>()) == text::casefold(item));
                }
                if (seen) continue;
                Json outcome = Json::object();
                // Numbered in order of recording, so the third outcome of a report gets
                // "<date>-outcome-3".
                outcome["source_id"] = report_date + "-outcome-" + std::to_string(facts["outcomes"].size() + 1);
                outcome["project"] = project;
                outcome["text"] = item;
                outcome["evidence_labels"] = Json::array();
                facts["outcomes"].push_back(std::move(outcome));
                current = facts["outcomes"].size() - 1;
            }
            continue;
        }
        // The other four sections take each separated item of a line into their list.
        for (const std::string& item : split_items(line)) lists[section].add(item);
    }
    for (const auto& [key, list] : lists) {
        for (const std::string& item : list.items()) facts[key].push_back(item);
    }
    facts["summary"] = text::strip(summary);
    return facts;
}

std::string render_daily_report_view(const Json& parsed) {
    if (!parsed.is_object() || !member(parsed, "date").is_string()) throw ValueError("parsed report is invalid");
    // The title, outcomes heading and section headings are the ones section_of and
    // normalize_report_for_view recognise again.
    std::vector<std::string> lines = {"# " + parsed["date"].get<std::string>() + " 工作日报", "", "## 今日成果", ""};
    const Json& summary = member(parsed, "summary");
    const bool has_summary = summary.is_string() && !text::strip(summary.get<std::string>()).empty();
    if (has_summary) {
        lines.push_back(summary.get<std::string>());
        lines.push_back("");
    }
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Json*>> groups;
    const Json& outcomes = member(parsed, "outcomes");
    if (outcomes.is_array()) {
        for (const Json& o : outcomes) {
            // Outcomes lacking a string project or text are skipped; the rest are grouped by
            // project in first-seen order.
            if (!member(o, "project").is_string() || !member(o, "text").is_string()) continue;
            const std::string project = o["project"].get<std::string>();
            if (groups.find(project) == groups.end()) order.push_back(project);
            groups[project].push_back(&o);
        }
    }
    for (const std::string& project : order) {
        // The unclassified group is written without a project heading, so parsing it again puts
        // its items back in that group.
        if (project != kUnclassifiedGroup) lines.push_back("### " + project);
        for (const Json* o : groups[project]) {
            lines.push_back("- " + (*o)["text"].get<std::string>());
            const Json& labels = member(*o, "evidence_labels");
            if (!labels.is_array()) continue;
            for (const Json& label : labels) {
                if (label.is_string() && !text::strip(label.get<std::string>()).empty()) {
                    lines.push_back("  证据：" + label.get<std::string>());
                }
            }
        }
        lines.push_back("");
    }
    if (order.empty() && !has_summary) {
        // The written placeholder is in kPlaceholders, so parsing this output again yields no item
        // from it.
        lines.push_back("未填写");
        lines.push_back("");
    }
    for (const auto& [heading, key] : {std::pair{"## 关键进展", "progress"}, std::pair{"## 沟通与决策", "decisions"},
                                       std::pair{"## 问题与风险", "risks"}, std::pair{"## 明日计划", "next_steps"}}) {
        lines.push_back(heading);
        lines.push_back("");
        bool any = false;
        const Json& items = member(parsed, key);
        if (items.is_array()) {
            for (const Json& item : items) {
                if (!item.is_string()) continue;
                lines.push_back("- " + item.get<std::string>());
                any = true;
            }
        }
        if (!any) lines.push_back("未填写");
        lines.push_back("");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out += '\n';
        out += lines[i];
    }
    // Trailing whitespace is trimmed and exactly one newline is added at the end.
    return text::rstrip(out) + "\n";
}

std::string normalize_report_for_view(const std::string& markdown, const std::string& report_date) {
    check_report_date(report_date);
    // Only a level-2 heading counts here; "### …" fails because the third '#' is where the pattern
    // expects a space.
    static const Regex outcome_heading(R"(^\s*## (.*)$)");
    bool has_outcomes = false;
    for (const std::string& line : text::split_lines(markdown)) {
        const auto m = outcome_heading.full_match(line);
        if (m && (m->group(1).find("今日成果") != std::string_view::npos ||
                  m->group(1).find("今日工作") != std::string_view::npos)) {
            has_outcomes = true;
            break;
        }
    }
    // Reports without an outcomes heading are returned unchanged, not rewritten.
    if (!has_outcomes) return markdown;
    return render_daily_report_view(parse_daily_report(markdown, report_date));
}

}  // namespace tallwick
