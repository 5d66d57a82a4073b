// Saved daily reports, which people edit by hand: the fact model and its canonical view.
#include "base/errors.h"
#include "fuzz_support.h"
#include "library/report_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(tallwick::fuzz::as_text(data, size));
    try {
        const tallwick::Json parsed = tallwick::parse_daily_report(text, "2025-01-15");
        tallwick::render_daily_report_view(parsed);
        tallwick::normalize_report_for_view(text, "2025-01-15");
    } catch (const tallwick::Error&) {
    }
    return 0;
}
