/*
 * Checks and carries out an application update. The updater's JSON answer is read into a manifest:
 * a version, optional notes and an RFC 3339 date, and either one top-level url and signature or a
 * map of per-platform entries, from which choose_platform picks the one for this machine.
 * Downloaded bytes are classified by their leading signature, and a zip archive is unpacked into a
 * fresh temporary folder only after every entry's name, kind and declared size has been vetted. On
 * Windows the code builds the command lines that start an NSIS or MSI installer. Elsewhere a
 * downloaded ELF program must match the running one and be whole before it is swapped in by
 * writing a temporary file beside the target and renaming it over the target. The zip helpers go
 * through zip(), so the library must already be opened, as unpack_zip does first.
 */
#include "fw/update_package.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <random>
#endif

#include "fw/url.hpp"
#include "zip_lib.hpp"

namespace fw::update {
namespace {

// Message for an errno-style code, taken through the generic category so the text is the same on
// every platform.
std::string system_error_text(int error) { return std::generic_category().message(error); }

// ---- RFC 3339 -------------------------------------------------------------------------

class DateReader {
 public:
  // Reads left to right from offset 0. Each successful call moves at_ past what it consumed, and a
  // failing call reports the offset where it stopped.
  explicit DateReader(std::string_view text) : text_(text) {}

  // Reads exactly `count` decimal digits as one number. For example, count 4 over "2024-01-..."
  // gives 2024 and leaves at_ on the dash. Callers pass 4 or 2, so the int cannot overflow. It
  // fails at the end of the text or on a non-digit.
  Result<int> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= text_.size()) return fail("premature end of input: expected the " + std::string(what));
      const char c = text_[at_];
      if (c < '0' || c > '9') return fail("expected a digit of the " + std::string(what) + " at offset " + std::to_string(at_));
      value = value * 10 + (c - '0');
      ++at_;
    }
    return value;
  }

  // Consumes one character that must be any of `choices`. For example, "Tt" accepts the date-time
  // separator in either case.
  Result<> expect(std::string_view choices, std::string_view what) {
    if (at_ >= text_.size()) return fail("premature end of input: expected " + std::string(what));
    if (choices.find(text_[at_]) == std::string_view::npos) {
      return fail("expected " + std::string(what) + " at offset " + std::to_string(at_));
    }
    ++at_;
    return {};
  }

  // Looks at the next character without consuming it. It is false at the end, so the loops built
  // on it stop there.
  bool peek(std::string_view choices) const {
    return at_ < text_.size() && choices.find(text_[at_]) != std::string_view::npos;
  }
  // Only called after a successful peek, so at_ never passes the end of the text.
  void skip() { ++at_; }
  bool done() const { return at_ == text_.size(); }
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Requires a month from 1 to 12, which check_rfc3339 checks before calling. For example, February
// of 2024 gives 29 and February of 2023 gives 28.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Both bounds are inclusive, so range(60, 0, 60, "second") passes.
Result<> range(int value, int low, int high, std::string_view what) {
  if (value < low || value > high) return fail(std::string(what) + " " + std::to_string(value) + " is out of range");
  return {};
}

// ---- manifest -------------------------------------------------------------------------

std::string not_set(std::string_view field) {
  // Used both for a missing key and for one holding JSON null, since present treats the two alike.
  return "the `" + std::string(field) + "` field was not set on the updater response";
}

// A key that holds null counts as absent, so `"notes": null` reads as no notes rather than as a
// type error.
bool present(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// Has three outcomes: an empty optional when the key is absent or null, the text when it is a
// string, and an error for any other type, such as a number.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
  if (!present(object, key)) return std::optional<std::string>();
  const auto& value = object.at(key);
  if (!value.is_string()) return fail("invalid type for `" + std::string(key) + "`: expected a string");
  return std::optional<std::string>(value.get<std::string>());
}

// Both fields are required. The url must also parse as a URL, while the signature only has to be a
// string.
Result<PlatformEntry> read_entry(const nlohmann::json& object) {
  auto url = optional_text(object, "url");
  if (!url) return fail(url.error());
  if (!*url) return fail(not_set("url"));
  if (auto parsed = Url::parse(**url); !parsed) return fail("invalid value for `url`: " + parsed.error());
  auto signature = optional_text(object, "signature");
  if (!signature) return fail(signature.error());
  if (!*signature) return fail(not_set("signature"));
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

// ---- zip ------------------------------------------------------------------------------

// The library's functions; only called once unpack_zip has opened it.
const ZipLib& zip() { return **zip_lib(); }

// Deleters that release an archive or an open entry on every return path. They call through zip(),
// so the library must be opened before either one runs.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip().discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip().close(file); }
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Both separators count: the package may be unpacked on Windows as well.
bool leaves_folder(std::string_view name) {
  // An empty name, or one that starts with either separator, is refused outright.
  if (name.empty() || is_separator(name.front())) return true;
  // A drive prefix such as "C:" refers outside the folder on Windows even when no separator
  // follows it.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  // Walks every component between separators, including an empty one after a trailing separator.
  // Any component that is exactly ".." is refused, so "a/../x" fails while "a..b/c" passes.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// An entry made on Unix keeps its st_mode in the upper 16 bits of the external attributes. Entries
// from other systems, or whose attributes cannot be read, are not treated as links.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip().file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // The file-type field of a Unix mode, and the value that field takes for a symbolic link.
  constexpr zip_uint32_t kTypeMask = 0170000;
  constexpr zip_uint32_t kSymlink = 0120000;
  return ((attributes >> 16) & kTypeMask) == kSymlink;
}

// Folds ASCII case byte by byte, only to match the .exe and .msi endings. The cast to unsigned
// char keeps tolower's argument valid for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string archive_error(zip_error_t* error) {
  return "cannot read the update archive: " + std::string(zip().error_strerror(error));
}

std::string too_large(std::string_view name, const UnpackLimits& limits) {
  return "the update archive holds an entry of more than " + std::to_string(limits.entry) + " bytes: " +
         std::string(name);
}

std::string too_large_in_all(const UnpackLimits& limits) {
  return "the update archive unpacks to more than " + std::to_string(limits.total) + " bytes";
}

// Counts what an archive unpacks to against the limits.
class UnpackBudget {
 public:
  // One budget is created per pass in unpack_zip: one for the declared sizes and one for the bytes
  // actually read.
  explicit UnpackBudget(const UnpackLimits& limits) : limits_(limits) {}

  // Takes `bytes` more of the entry `name`, `entry_so_far` of it taken already.
  Result<> take(std::string_view name, std::uint64_t entry_so_far, std::uint64_t bytes) {
    // The test is written as a subtraction so it cannot overflow. With an entry limit of 100 and
    // 60 already taken, 50 more fails because 50 > 40. entry_so_far never exceeds the limit,
    // because every earlier take for that entry passed.
    if (bytes > limits_.entry - entry_so_far) return fail(too_large(name, limits_));
    // The total is shared by all entries. Only a passing take adds to it, so a refused chunk
    // leaves total_ unchanged.
    if (bytes > limits_.total - total_) return fail(too_large_in_all(limits_));
    total_ += bytes;
    return {};
  }

 private:
  // A copy, so the budget does not depend on the caller's limits object staying alive.
  UnpackLimits limits_;
  std::uint64_t total_ = 0;
};

// Writes one entry to `destination`; gives whether it starts like an ELF file.
Result<bool> extract_entry(zip_t* archive, zip_uint64_t index, const std::string& name,
                           const std::filesystem::path& destination, UnpackBudget& budget) {
  // Opened by index, which matches the order in which unpack_zip collected the names.
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip().fopen_index(archive, index, 0));
  if (!entry) return fail(archive_error(zip().get_error(archive)));
  // Truncates, so an archive that lists the same name twice leaves the later copy. Both copies
  // still count against the budget.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + destination.string() + ": " + system_error_text(errno));
  std::array<char, 65536> buffer{};
  std::string head;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip().read(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(archive_error(zip().file_get_error(entry.get())));
    if (got == 0) break;
    // Counts the bytes actually read, before they are written. An entry whose stored size
    // understated its content is therefore still stopped at the limits.
    if (auto ok = budget.take(name, written, static_cast<std::uint64_t>(got)); !ok) return fail(ok.error());
    written += static_cast<std::uint64_t>(got);
    // Keeps only the first four bytes, which may arrive over several reads, to compare with the
    // ELF signature.
    if (head.size() < 4) head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(got), 4 - head.size()));
    out.write(buffer.data(), got);
    if (!out) return fail("cannot write " + destination.string() + ": " + system_error_text(errno));
  }
  // Closing flushes the stream, so a failed final write shows up only here.
  out.close();
  if (!out) return fail("cannot write " + destination.string() + ": " + system_error_text(errno));
  // An entry shorter than four bytes never matches.
  return head == std::string_view("\x7f" "ELF", 4);
}

}  // namespace

// Accepts only the full date-time form, for example "2024-02-29T12:00:00.5+02:00". The year only
// needs four digits. The day is checked against the month and leap year. A fraction needs at least
// one digit but may have any number of them. Lower-case 't' and 'z' are accepted too.
Result<> check_rfc3339(std::string_view text) {
  DateReader in(text);
  auto year = in.digits(4, "year");
  if (!year) return fail(year.error());
  if (auto ok = in.expect("-", "'-'"); !ok) return ok;
  auto month = in.digits(2, "month");
  if (!month) return fail(month.error());
  if (auto ok = range(*month, 1, 12, "month"); !ok) return ok;
  if (auto ok = in.expect("-", "'-'"); !ok) return ok;
  auto day = in.digits(2, "day");
  if (!day) return fail(day.error());
  // Uses the year already parsed, so 2023-02-29 is refused while 2024-02-29 passes.
  if (auto ok = range(*day, 1, days_in_month(*year, *month), "day"); !ok) return ok;
  if (auto ok = in.expect("Tt", "'T'"); !ok) return ok;
  auto hour = in.digits(2, "hour");
  if (!hour) return fail(hour.error());
  if (auto ok = range(*hour, 0, 23, "hour"); !ok) return ok;
  if (auto ok = in.expect(":", "':'"); !ok) return ok;
  auto minute = in.digits(2, "minute");
  if (!minute) return fail(minute.error());
  if (auto ok = range(*minute, 0, 59, "minute"); !ok) return ok;
  if (auto ok = in.expect(":", "':'"); !ok) return ok;
  auto second = in.digits(2, "second");
  if (!second) return fail(second.error());
  if (auto ok = range(*second, 0, 60, "second"); !ok) return ok;  // 60: a leap second
  if (in.peek(".")) {
    in.skip();
    if (!in.peek("0123456789")) return fail("expected a digit of the fraction at offset " + std::to_string(in.offset()));
    while (in.peek("0123456789")) in.skip();
  }
  if (in.peek("Zz")) {
    in.skip();
  } else {
    // Without a Z, an explicit offset of the form +hh:mm or -hh:mm is required.
    if (auto ok = in.expect("+-", "a time zone ('Z', '+' or '-')"); !ok) return ok;
    auto offset_hour = in.digits(2, "offset hour");
    if (!offset_hour) return fail(offset_hour.error());
    if (auto ok = range(*offset_hour, 0, 23, "offset hour"); !ok) return ok;
    if (auto ok = in.expect(":", "':'"); !ok) return ok;
    auto offset_minute = in.digits(2, "offset minute");
    if (!offset_minute) return fail(offset_minute.error());
    if (auto ok = range(*offset_minute, 0, 59, "offset minute"); !ok) return ok;
  }
  // Any trailing text, such as a second zone, is an error.
  if (!in.done()) return fail("unexpected input after the date at offset " + std::to_string(in.offset()));
  return {};
}

Result<Manifest> read_manifest(const nlohmann::json& answer) {
  if (!answer.is_object()) return fail("the updater response is not a JSON object");
  Manifest manifest;

  auto version = optional_text(answer, "version");
  if (!version) return fail(version.error());
  // Falls back to `name` only when `version` is absent or null. A `version` of the wrong type has
  // already failed above and does not fall back.
  if (!*version) {
    version = optional_text(answer, "name");
    if (!version) return fail(version.error());
    if (!*version) return fail(not_set("version"));
  }
  std::string_view text = **version;
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = SemVer::parse(text);
  if (!parsed) return fail("invalid value for `version`: " + parsed.error());
  manifest.version = std::move(*parsed);

  auto notes = optional_text(answer, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  // The date is stored as written, and only after it has been validated.
  if (present(answer, "pub_date")) {
    const auto& date = answer.at("pub_date");
    if (!date.is_string()) return fail("invalid value for `pub_date`: expected a string");
    if (auto ok = check_rfc3339(date.get_ref<const std::string&>()); !ok) {
      return fail("invalid value for `pub_date`: " + ok.error());
    }
    manifest.pub_date = date.get<std::string>();
  }

  // With a platforms object, the per-platform entries are used and any top-level url is ignored.
  // Without one, the answer itself must hold url and signature, so exactly one of the two members
  // is set.
  if (present(answer, "platforms")) {
    const auto& platforms = answer.at("platforms");
    if (!platforms.is_object()) return fail("invalid type for `platforms`: expected an object");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : platforms.items()) {
      if (!value.is_object()) return fail("invalid type for platform `" + key + "`: expected an object");
      auto entry = read_entry(value);
      // A single bad platform entry fails the whole manifest, even when that entry is not for this
      // machine.
      if (!entry) return fail(entry.error());
      entries.emplace(key, std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  } else {
    auto entry = read_entry(answer);
    if (!entry) return fail(entry.error());
    manifest.top_level = std::move(*entry);
  }
  return manifest;
}

// Keys in order of preference. On Windows the NSIS key is tried before the generic one.
std::vector<std::string> platform_keys() {
#if defined(_WIN32)
  return {"windows-x86_64-nsis", "windows-x86_64"};
#elif defined(__aarch64__)
  return {"linux-aarch64"};
#else
  return {"linux-x86_64"};
#endif
}

// The first key that the map holds wins: keys [a, b] with only b present give b. The error lists
// every key that was tried.
Result<PlatformEntry> choose_platform(const Manifest& manifest, std::span<const std::string> keys) {
  if (!manifest.platforms) {
    // A manifest built elsewhere may set neither member; that case is reported as a missing url.
    if (!manifest.top_level) return fail(not_set("url"));
    return *manifest.top_level;
  }
  for (const auto& key : keys) {
    if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) return found->second;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

// Classifies by leading bytes only. Several signatures that a zip file may begin with are
// accepted, and input shorter than a signature never matches it.
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes) {
  const auto starts_with = [&bytes](std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  using namespace std::string_view_literals;
  if (starts_with("PK\x03\x04"sv) || starts_with("PK\x05\x06"sv) || starts_with("PK\x07\x08"sv) ||
      starts_with("PK00PK\x03\x04"sv)) {
    return PackageKind::Zip;
  }
  if (starts_with("MZ"sv)) return PackageKind::Exe;
  if (starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::Msi;
  if (starts_with("\x7F" "ELF"sv)) return PackageKind::Elf;
  // Anything unrecognised, including empty input, gives the same kInvalidBinaryFormat error.
  return fail(std::string(kInvalidBinaryFormat));
}

Os this_os() {
#ifdef _WIN32
  return Os::Windows;
#else
  return Os::Linux;
#endif
}

Result<std::filesystem::path> make_temp_folder(const std::filesystem::path& temp_root) {
#ifndef _WIN32
  // mkdtemp fills in the trailing XXXXXX in place, so this buffer becomes the created folder's
  // name. The folder is made with owner-only access.
  std::string name = (temp_root / "quorvel-update-XXXXXX").string();
  if (!::mkdtemp(name.data())) {
    return fail("cannot create a temporary folder in " + temp_root.string() + ": " + system_error_text(errno));
  }
  return std::filesystem::path(name);
#else
  std::random_device random;
  // create_directory returns false without an error when the name already exists, so up to 16
  // random names are tried. Any real error stops the search at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto folder = temp_root / ("quorvel-update-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder;
    if (error) return fail("cannot create a temporary folder in " + temp_root.string() + ": " + error.message());
  }
  return fail("cannot create a temporary folder in " + temp_root.string());
#endif
}

Result<Unpacked> unpack_zip(std::span<const std::uint8_t> bytes, Os os, const std::filesystem::path& temp_root,
                            UnpackLimits limits) {
  // Opens the library first, which zip() and both closers rely on.
  if (auto opened = zip_lib(); !opened) return fail(opened.error());
  zip_error_t error;
  zip().error_init(&error);
  // The source reads the caller's bytes without taking ownership, because the free flag is 0.
  // `bytes` must stay valid while the archive is in use, which ends inside this function.
  zip_source_t* source = zip().source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = archive_error(&error);
    zip().error_fini(&error);
    return fail(text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip().open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // When the open fails, the source still belongs to this code and must be freed here. After a
    // successful open the archive owns it.
    zip().source_free(source);
    std::string text = archive_error(&error);
    zip().error_fini(&error);
    return fail(text);
  }
  zip().error_fini(&error);

  // Every entry is looked at before anything is written.
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  UnpackBudget declared(limits);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip().stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return fail(archive_error(zip().get_error(archive.get())));
    }
    // Path escapes and symbolic links are both refused before any file is written.
    if (leaves_folder(stat.name) || is_symlink_entry(archive.get(), index)) {
      return fail("the update archive holds an entry that would leave its folder: " + std::string(stat.name));
    }
    // The declared sizes are checked against the limits up front, with their own budget. The real
    // bytes are counted again during extraction, since declared sizes may be false.
    if (auto ok = declared.take(stat.name, 0, stat.size); !ok) return fail(ok.error());
    // names[i] belongs to entry i, which extract_entry relies on when it reopens the entry by
    // index.
    names.emplace_back(stat.name);
  }

  auto folder = make_temp_folder(temp_root);
  if (!folder) return fail(folder.error());
  // Once the folder exists, every failure removes it and everything in it. Errors from the removal
  // are ignored so that the original error is the one reported.
  auto failed = [&folder](std::string text) -> Result<Unpacked> {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return fail(std::move(text));
  };

  std::optional<Unpacked> found;
  UnpackBudget unpacked(limits);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // relative_path drops any root part, as a second guard beside leaves_folder.
    const auto destination = *folder / std::filesystem::path(name).relative_path();
    std::error_code made;
    // A name ending in a separator is a directory entry. name is never empty here, because
    // leaves_folder refused empty names.
    if (is_separator(name.back())) {
      std::filesystem::create_directories(destination, made);
      if (made) return failed("cannot create " + destination.string() + ": " + made.message());
      continue;
    }
    std::filesystem::create_directories(destination.parent_path(), made);
    if (made) return failed("cannot create " + destination.parent_path().string() + ": " + made.message());
    auto elf = extract_entry(archive.get(), static_cast<zip_uint64_t>(i), name, destination, unpacked);
    if (!elf) return failed(elf.error());
    // Every entry is extracted, but only the first match sets the result.
    if (found) continue;
    const std::string lowered = lower(name);
    if (os == Os::Windows && lowered.ends_with(".exe")) {
      found = Unpacked{*folder, destination, PackageKind::Exe};
    } else if (os == Os::Windows && lowered.ends_with(".msi")) {
      found = Unpacked{*folder, destination, PackageKind::Msi};
    } else if (os == Os::Linux && *elf) {
      found = Unpacked{*folder, destination, PackageKind::Elf};
    }
  }
  if (!found) {
    return failed(os == Os::Windows ? "the update archive holds no installer (.exe or .msi)"
                                    : "the update archive holds no executable (ELF) file");
  }
  return *found;
}

// Plain non-empty arguments pass unchanged. An empty one becomes "" so it still counts as an
// argument. For example, `my dir\` becomes "my dir\\" and `a"b` becomes "a\"b".
std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each is doubled and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

// Joins the arguments with single spaces exactly as stored. Quoting is left to the builders below.
std::string InstallerCommand::arguments() const {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

namespace {
// u8string yields char8_t. Its bytes are copied unchanged into a std::string, so a non-ASCII path
// keeps its UTF-8 form.
std::string utf8_path(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}
}  // namespace

InstallerCommand nsis_command(const std::filesystem::path& installer, std::span<const std::string> host_args) {
  // The installer path goes in `program`, unquoted. The host arguments follow the fixed switches,
  // each quoted on its own.
  InstallerCommand command{utf8_path(installer), {"/P", "/UPDATE", "/R", "/ARGS"}};
  for (const auto& arg : host_args) command.args.push_back(quote_windows_arg(arg));
  return command;
}

InstallerCommand msi_command(const std::filesystem::path& package, std::span<const std::string> host_args,
                             std::optional<std::string_view> systemroot) {
  InstallerCommand command;
  // Uses the full path under the given system root when one is known. Otherwise it relies on the
  // search path to find msiexec.exe.
  command.program = systemroot && !systemroot->empty() ? std::string(*systemroot) + "\\System32\\msiexec.exe"
                                                       : std::string("msiexec.exe");
  std::string launch_args;
  for (const auto& arg : host_args) {
    if (!launch_args.empty()) launch_args += ' ';
    launch_args += quote_windows_arg(arg);
  }
  // Inside a quoted property value msiexec reads "" as one quote.
  std::string property = "LAUNCHAPPARGS=\"";
  // Worked example: host arguments [a b, c] give launch_args "a b" c, and the property becomes
  // LAUNCHAPPARGS="""a b"" c".
  for (char c : launch_args) property += c == '"' ? std::string("\"\"") : std::string(1, c);
  property += '"';
  // The package path is quoted, since it may contain spaces.
  command.args = {"/i", quote_windows_arg(utf8_path(package)), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                  std::move(property)};
  return command;
}

Result<std::filesystem::path> running_executable() {
#ifndef _WIN32
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return fail("cannot find the running executable: " + error.message());
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds " (deleted)" to this link once the file has been replaced or unlinked. The
  // suffix is cut off to recover the path to write to.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path);
#else
  return fail("the running executable is replaced by the installer on this system");
#endif
}

#ifndef _WIN32
namespace {

// What of an ELF header decides whether a program can run beside another.
struct ElfIdentity {
  // Raw values copied from e_ident and from the header's e_type and e_machine.
  std::uint8_t elf_class = 0;
  std::uint8_t byte_order = 0;
  std::uint8_t os_abi = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

std::optional<ElfIdentity> elf_identity(std::span<const std::uint8_t> bytes) {
  // e_ident, then e_type and e_machine: the same offsets for 32 and 64 bits
  constexpr std::size_t kNeeded = EI_NIDENT + 4;
  // Only the fixed prefix is read, so 20 bytes are enough. Wrong magic gives nullopt.
  if (bytes.size() < kNeeded || bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 || bytes[EI_MAG2] != ELFMAG2 ||
      bytes[EI_MAG3] != ELFMAG3) {
    return std::nullopt;
  }
  ElfIdentity identity{bytes[EI_CLASS], bytes[EI_DATA], bytes[EI_OSABI]};
  const auto half = [&](std::size_t at) -> std::optional<std::uint16_t> {
    // Decodes in the file's declared byte order: the bytes 02 00 read as 2 in little-endian and as
    // 512 in big-endian. An unknown order gives nullopt.
    if (identity.byte_order == ELFDATA2LSB) return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    if (identity.byte_order == ELFDATA2MSB) return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    return std::nullopt;
  };
  const auto type = half(EI_NIDENT);
  const auto machine = half(EI_NIDENT + 2);
  if (!type || !machine) return std::nullopt;
  identity.type = *type;
  identity.machine = *machine;
  return identity;
}

// What the kernel reads of the file lies inside it: the program header table and every
// loadable segment, of which there is at least one. A program cut short passes the
// signature and the header test, and then dies at the next start. The file is in this
// machine's byte order (that of the running program).
template <typename Ehdr, typename Phdr>
bool is_whole_program(std::span<const std::uint8_t> bytes) {
  Ehdr header;
  if (bytes.size() < sizeof header) return false;
  // Uses memcpy rather than a cast, since the byte buffer need not be aligned for the header type.
  std::memcpy(&header, bytes.data(), sizeof header);
  // Computed in 64 bits, so even the largest count times the largest entry size cannot overflow.
  const std::uint64_t table = std::uint64_t{header.e_phnum} * header.e_phentsize;
  // The kernel's own bounds for the table.
  constexpr std::uint64_t kMaxTable = 65536;
  // The entry size must equal sizeof(Phdr); the copy loop below relies on this to stay inside the
  // table that was just checked.
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || table > kMaxTable) return false;
  // Written as a subtraction so that a huge e_phoff cannot make the sum wrap.
  if (header.e_phoff > bytes.size() || table > bytes.size() - header.e_phoff) return false;
  bool loads = false;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    // Only the file-backed part, p_filesz, must lie inside the file. p_memsz may be larger.
    if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset) return false;
    loads = true;
  }
  return loads;
}

bool is_whole_program(std::span<const std::uint8_t> bytes, const ElfIdentity& identity) {
  constexpr std::uint8_t kNativeOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  // Only the native byte order is accepted, because the templates read header fields by memcpy
  // without swapping bytes.
  if (identity.byte_order != kNativeOrder) return false;
  if (identity.elf_class == ELFCLASS64) return is_whole_program<Elf64_Ehdr, Elf64_Phdr>(bytes);
  if (identity.elf_class == ELFCLASS32) return is_whole_program<Elf32_Ehdr, Elf32_Phdr>(bytes);
  return false;
}

bool os_abi_fits(std::uint8_t theirs, std::uint8_t ours) {
#ifdef __linux__
  // Both mean this system: toolchains mark a program one way or the other, and the kernel
  // runs either.
  (void)ours;
  return theirs == ELFOSABI_SYSV || theirs == ELFOSABI_GNU;
#else
  return theirs == ours;
#endif
}

}  // namespace
#endif

Result<std::vector<std::uint8_t>> running_elf_header() {
#ifndef _WIN32
  std::ifstream in("/proc/self/exe", std::ios::binary);
  // At most 64 bytes, the size of a 64-bit ELF header, which is enough for elf_identity. A shorter
  // file keeps only what was read.
  std::vector<std::uint8_t> header(64);
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  // A read count of zero covers both a file that could not be opened and an empty one.
  if (in.gcount() <= 0) return fail("cannot read the running executable: " + system_error_text(errno));
  header.resize(static_cast<std::size_t>(in.gcount()));
  return header;
#else
  return fail("the running executable is replaced by the installer on this system");
#endif
}

// The new program must match the running one in class, byte order and machine, and have a fitting
// OS ABI. It must be an executable or ET_DYN file and pass is_whole_program. Any mismatch gives
// the same kInvalidBinaryFormat error. `program` must be the whole file, while `running` needs
// only its header.
Result<> check_runs_here(std::span<const std::uint8_t> program, std::span<const std::uint8_t> running) {
#ifndef _WIN32
  const auto ours = elf_identity(running);
  const auto theirs = elf_identity(program);
  const bool fits = ours && theirs && theirs->elf_class == ours->elf_class && theirs->byte_order == ours->byte_order &&
                    theirs->machine == ours->machine && os_abi_fits(theirs->os_abi, ours->os_abi) &&
                    (theirs->type == ET_EXEC || theirs->type == ET_DYN) && is_whole_program(program, *theirs);
  if (!fits) return fail(std::string(kInvalidBinaryFormat));
  return {};
#else
  (void)program;
  (void)running;
  return fail(std::string(kInvalidBinaryFormat));
#endif
}

Result<> replace_executable(std::span<const std::uint8_t> bytes, const std::filesystem::path& target) {
#ifndef _WIN32
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Beside the target, so that the rename stays within one file system.
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkstemp creates the file exclusively, replacing the XXXXXX in temp's buffer with the name it
  // chose.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("cannot write the update beside " + target.string() + ": " + system_error_text(errno));
  const auto abandon = [&temp, fd](std::string what) -> Result<> {
    // errno is saved before close and unlink can overwrite it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(what + ": " + system_error_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop resumes where it stopped and retries
    // after EINTR.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  // Set on the descriptor before the rename, so the new program is runnable the moment it takes
  // the target's name.
  if (::fchmod(fd, 0755) != 0) return abandon("cannot make " + temp + " executable");
  // Flushed before the rename, so the target name never points at a file whose content has not
  // reached the disk.
  if (::fsync(fd) != 0) return abandon("cannot flush " + temp);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail("cannot write " + temp + ": " + system_error_text(error));
  }
  // Within one file system, rename replaces the target in a single step. A process already running
  // the old file keeps that file.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail("cannot replace " + target.string() + ": " + system_error_text(error));
  }
  // The rename itself must reach the disk too.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the folder is not reported, since the new file is already in place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
#else
  (void)bytes;
  (void)target;
  return fail("the running executable is replaced by the installer on this system");
#endif
}

}  // namespace fw::update
