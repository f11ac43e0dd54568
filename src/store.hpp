// The local store: the host's only access to its own files in app_data_dir.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "src/json.hpp"

namespace qv {

fw::Result<std::filesystem::path> data_file_path(const fw::AppHandle& app, std::string_view name);
// The file's text; nothing when it is missing.
fw::Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);
fw::Result<> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// Where write_atomic puts the bytes before the rename: the extension becomes `json.tmp`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);
std::optional<Json> read_json_file(const fw::AppHandle& app, std::string_view name);
fw::Result<> write_json_file(const fw::AppHandle& app, std::string_view name, const Json& value);
bool once_flag(const fw::AppHandle& app, std::string_view key);

}  // namespace qv
