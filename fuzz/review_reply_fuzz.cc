// The chat service's replies for a review: the draft with its questions, and the final text.
#include "base/errors.h"
#include "fuzz_support.h"
#include "review/review_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(tallwick::fuzz::as_text(data, size));
    try {
        tallwick::review_draft_from_reply(text);
        tallwick::review_final_from_reply(text, {"2025-01-13", "2025-01-14"});
    } catch (const tallwick::Error&) {
    }
    return 0;
}
