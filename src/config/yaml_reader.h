#pragma once

// Reads YAML text into JSON values, resolving plain scalars the way YAML 1.1 does: yes/no/on/off
// and true/false are booleans, decimal, octal, hexadecimal and binary integers, fractions with a
// dot, ".inf" and ".nan", and "~"/"null"/empty as null. A quoted scalar is always text.
//
// One departure from YAML 1.1: base-60 numbers ("18:00" as 1080) are left as text, so that a time
// of day written without quotes stays a time of day.

#include "base/errors.h"
#include "base/json.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tallwick {

// A YAML problem; `kind()` names its class ("ParserError", "ConstructorError"), never its text.
class YamlError : public Error {
public:
    explicit YamlError(std::string kind) : Error(kind), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// Parses one YAML document; an empty stream gives null.
Json parse_yaml(std::string_view text);

// Resolves one plain (unquoted) scalar.
Json resolve_plain_scalar(const std::string& text);

}  // namespace tallwick
