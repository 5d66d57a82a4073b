#pragma once

// The one format-neutral view of a brief that the preview shows and both renderers lay out: the
// title, the date range, three metrics, the non-empty sections in the template's order, the
// footer, a page estimate and warnings. Renderers read only this, never the draft, so preview,
// Word and PDF always show the same content in the same order.

#include "base/errors.h"
#include "base/json.h"

#include <string>

namespace tallwick {

// The failure of an export or a renderer: a short code ("pdf_font_unavailable") or a fixed
// Chinese message.
class BriefExportError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* kBriefFooter = "Tallwick 工作成果";
inline constexpr const char* kNoKeyOutcomeWarning = "至少补充一项关键成果";

// Throws ValueError "汇报草稿无效" or "汇报日期无效" for a draft that cannot be shown.
Json build_brief_document(const Json& draft);

// "2025年3月4日" for 2025-03-04.
std::string chinese_date(const std::string& iso_date);

}  // namespace tallwick
