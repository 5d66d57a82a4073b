// Scan rows as stored in the run store: the file lists and change sets of a folder's scan.
#include "base/errors.h"
#include "fuzz_support.h"
#include "scan/scan_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tallwick::fuzz::as_text(data, size);
    try {
        tallwick::decode_entries(text);
    } catch (const tallwick::Error&) {
    }
    try {
        tallwick::decode_changes(text);
    } catch (const tallwick::Error&) {
    }
    return 0;
}
