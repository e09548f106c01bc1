#pragma once

// The emulator capabilities document: which impairments a WAN emulator can replay, in which
// modes, and the JSON file loader the scenario exporter reads it (and the profile) with.

#include <string>

#include <nlohmann/json.hpp>

namespace vt {

// True when `caps` is an object whose "impairments" object has an entry `name` with "supported"
// true. An entry that is not an object, or a "supported" that is not a boolean, raises the JSON
// library's type error; an absent document, member or entry answers false.
bool impairment_supported(const nlohmann::json& caps, const std::string& name);

// True when the impairment is supported and its "modes" array holds `mode`. The array is walked
// up to the first match; a non-string element met before it raises the JSON library's type error.
bool impairment_mode_supported(const nlohmann::json& caps, const std::string& name, const std::string& mode);

// Reads the first JSON value of the file at `path` into `*out` (whatever follows it is ignored).
// False when `out` is null, the file cannot be opened (a directory cannot), or the text is not
// well-formed JSON (also an empty file or one nested too deeply).
bool load_json_file(const std::string& path, nlohmann::json* out);

}  // namespace vt
