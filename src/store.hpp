// The local store: the host's only access to its own files in app_data_dir.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "src/json.hpp"

namespace qv {

// The most read_text_file reads: well above what the host ever writes (the page's store
// of at most 8 MiB, the snapshot of at most 10 MiB). A larger file is an error.
inline constexpr std::size_t DATA_FILE_LIMIT = 32 * 1024 * 1024;

fw::Result<std::filesystem::path> data_file_path(const fw::AppHandle& app, std::string_view name);
// The file's text; nothing when it is missing.
fw::Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);
// Writes a temporary of its own beside the target ("local.<16 hex digits>.json.tmp"),
// syncs it and renames it over the target. A failed write removes its temporary and
// leaves the target whole; leftovers of a killed write are removed by the next write.
fw::Result<> write_atomic(const std::filesystem::path& target, std::string_view bytes);
std::optional<Json> read_json_file(const fw::AppHandle& app, std::string_view name);
fw::Result<> write_json_file(const fw::AppHandle& app, std::string_view name, const Json& value);
bool once_flag(const fw::AppHandle& app, std::string_view key);

// ---- the bodies of the page's file commands and of the snapshot refresh ----

// The largest `data` save_local takes, in UTF-8 bytes.
inline constexpr std::size_t LOCAL_DATA_LIMIT = 8'388'608;

// The text of bootstrap.json / local.json; nothing when the file is missing.
fw::Result<std::optional<std::string>> get_snapshot(const fw::AppHandle& app);
fw::Result<std::optional<std::string>> load_local(const fw::AppHandle& app);
// Checks `data` (size, then one valid JSON text) and stores its bytes as local.json.
fw::Result<> save_local(const fw::AppHandle& app, std::string_view data);
// Stores a usable bootstrap answer (valid JSON, not an object whose `ok` is false) as
// bootstrap.json, byte for byte.
fw::Result<> save_snapshot(const fw::AppHandle& app, std::string_view body);

}  // namespace qv
