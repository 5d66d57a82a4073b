// config.yaml: the YAML reader and the loader's validation of every setting.
#include "base/errors.h"
#include "config/config.h"
#include "config/yaml_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tallwick::fuzz::as_text(data, size);
    try {
        tallwick::parse_yaml(text);
    } catch (const tallwick::Error&) {
    }
    try {
        tallwick::load_config(tallwick::fuzz::scratch_file("config.yaml", text), {{"AI_API_KEY", "sk-fuzz"}});
    } catch (const tallwick::Error&) {
    }
    return 0;
}
