// Changed documents, read within their bounds. Which extractor reads the input is chosen by the
// harness's name at build time (TALLWICK_FUZZ_DOCUMENT): ooxml, pdf, dxf or legacy.
#include "analysis/extractors.h"
#include "base/errors.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallwick;
    const std::string kind = TALLWICK_FUZZ_DOCUMENT;
    const auto text = fuzz::as_text(data, size);
    try {
        if (kind == "ooxml") {
            extract::office_open_xml(fuzz::scratch_file("input.docx", text), {"word/", "xl/", "ppt/slides/"}, 2000);
        } else if (kind == "pdf") {
            const auto path = fuzz::scratch_file("input.pdf", text);
            extract::pdf(path, 2000);
            extract::pdf_literals(path, 2000);
        } else if (kind == "dxf") {
            extract::dxf(fuzz::scratch_file("input.dxf", text), 2000);
        } else {
            extract::legacy_office(fuzz::scratch_file("input.doc", text), 2000);
        }
    } catch (const std::exception&) {
        // Extractors answer bad documents with ExtractionError; a ZIP member the reader cannot
        // open at all propagates as another error, which the scan records as analysis_failed.
    }
    return 0;
}
