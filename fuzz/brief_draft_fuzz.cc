// A brief as it comes back from the page or from a draft file: the edit check, the document view
// and the Word file made from it.
#include "base/errors.h"
#include "base/json.h"
#include "brief/brief_document.h"
#include "brief/brief_model.h"
#include "brief/docx_renderer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallwick::Json value;
    try {
        value = tallwick::parse_json(tallwick::fuzz::as_text(data, size));
    } catch (const tallwick::Error&) {
        return 0;
    }
    try {
        tallwick::validate_brief_patch(value);
    } catch (const tallwick::Error&) {
    }
    try {
        tallwick::docx_bytes(tallwick::build_brief_document(value));
    } catch (const tallwick::Error&) {
    }
    return 0;
}
