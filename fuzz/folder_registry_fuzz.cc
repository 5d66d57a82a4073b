// folders.json, which any editor can change: the registry lists what it can read.
#include "base/errors.h"
#include "fuzz_support.h"
#include "scan/folder_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tallwick::fuzz::scratch_file("folders.json", tallwick::fuzz::as_text(data, size));
    try {
        tallwick::FolderRegistry registry(path);
        registry.list();
        registry.named_folders();
        registry.get("0a1b2c3d");
    } catch (const tallwick::Error&) {
    }
    return 0;
}
