// The pieces of an update between the manifest and the installed package: reading the
// manifest, choosing this host's platform entry, telling the package kind from its first
// bytes, unpacking zip packages, the installers' command lines and, on Linux, replacing
// the running executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/semver.hpp"
#include "fw/types.hpp"

namespace fw::update {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";

// ---- manifest -------------------------------------------------------------------------

struct PlatformEntry {
  std::string url;  // absolute
  std::string signature;
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given, RFC 3339
  // With `platforms`: its entries, and no top-level pair. Without: the top-level pair.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> top_level;
};

// Checks an RFC 3339 date-time ("2024-05-01T09:30:00+09:00"); the error says what is wrong.
Result<> check_rfc3339(std::string_view text);

// Reads the JSON answer of the update endpoint.
Result<Manifest> read_manifest(const nlohmann::json& answer);

// This build's platform keys in lookup order (`linux-x86_64` on Linux).
std::vector<std::string> platform_keys();

// The entry of the first key that `platforms` holds, or the top-level pair without it.
Result<PlatformEntry> choose_platform(const Manifest& manifest, std::span<const std::string> keys);

// ---- package kinds --------------------------------------------------------------------

enum class PackageKind { Zip, Exe, Msi, Elf };

Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes);

enum class Os { Linux, Windows };
// The system this build runs on.
Os this_os();

struct Unpacked {
  std::filesystem::path folder;     // the new temporary folder, holding the whole archive
  std::filesystem::path installer;  // inside `folder`
  PackageKind kind = PackageKind::Elf;  // of `installer`: Exe or Msi on Windows, Elf on Linux
};

// How much a zip package may unpack to: far above any real package, far below a full disk.
struct UnpackLimits {
  std::uint64_t entry = std::uint64_t{256} << 20;  // each file
  std::uint64_t total = std::uint64_t{512} << 20;  // all files together
};

// Unpacks a zip package into a new folder under `temp_root` and finds its installer: the
// first ".exe" or ".msi" for Windows, the first ELF file for Linux. An entry that would
// leave the folder (absolute path, "..", a symbolic link) or a size the archive declares
// beyond `limits` refuses the whole package before anything is written; data beyond the
// limits (whatever the archive declared) refuses it while unpacking. On failure the folder
// is gone again.
Result<Unpacked> unpack_zip(std::span<const std::uint8_t> bytes, Os os, const std::filesystem::path& temp_root,
                            UnpackLimits limits = {});

// A new private folder under `temp_root` (mkdtemp).
Result<std::filesystem::path> make_temp_folder(const std::filesystem::path& temp_root);

// ---- installer command lines (Windows) --------------------------------------------------

// One argument quoted so that the Windows command-line parser gives it back unchanged.
std::string quote_windows_arg(std::string_view arg);

struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;  // each already quoted where needed
  // The arguments joined with single spaces.
  std::string arguments() const;
};

// The NSIS installer: passive, update mode, start the program again, then the host's own
// arguments.
InstallerCommand nsis_command(const std::filesystem::path& installer, std::span<const std::string> host_args);
// msiexec from `systemroot`\System32 (plain "msiexec.exe" without it) on the package.
InstallerCommand msi_command(const std::filesystem::path& package, std::span<const std::string> host_args,
                             std::optional<std::string_view> systemroot);

// ---- self-replacement (Linux) -----------------------------------------------------------

// The file the running process was started from (the target of /proc/self/exe).
Result<std::filesystem::path> running_executable();

// The first bytes of the running executable: enough for its ELF header.
Result<std::vector<std::uint8_t>> running_elf_header();

// Done when `program` is a whole ELF executable (type EXEC or DYN) of the same class, byte
// order and machine as the header `running`, marked for this system (on Linux: System V or
// GNU/Linux), whose program header table and loadable segments (at least one) lie inside
// it; anything else fails with kInvalidBinaryFormat.
Result<> check_runs_here(std::span<const std::uint8_t> program, std::span<const std::uint8_t> running);

// Writes `bytes` beside `target` under a temporary name, flushes it to disk, makes it
// executable (0755) and renames it over `target`.
Result<> replace_executable(std::span<const std::uint8_t> bytes, const std::filesystem::path& target);

}  // namespace fw::update
