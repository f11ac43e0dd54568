// The name under which a file that comes from outside (a download's suggested name) is
// proposed for saving: one plain name, never a path.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// The last part of `suggested` after any '/' or '\', as well-formed UTF-8 without control
// characters and without spaces around it, cut to the 255 bytes a file system takes (an
// extension of up to 32 bytes kept). When nothing usable is left ("", ".", ".."): `fallback`.
std::string plain_file_name(std::string_view suggested, std::string_view fallback);

}  // namespace fw
