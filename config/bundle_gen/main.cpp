// The bundle build step: qv_bundle_gen <folder> <output .cpp> <function name>.
//
// Turns every file of <folder> into one brotli stream and writes C++ source that holds
// only constant tables: the entries sorted by key, their perfect-hash index (checked
// here, so a bad index fails the build instead of a lookup at run time), the policy
// hashes of the scripts and the hashes of every page's inline scripts and styles.
// `const qv::asset_bundle& qv::<function name>()` returns the bundle. The output is
// rewritten only when its text changes, so an unchanged front end rebuilds nothing.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

#include "../bundle_index.hpp"

namespace {

namespace fs = std::filesystem;
namespace bundle_index = qv::bundle_index;

using Bytes = std::vector<std::uint8_t>;

template <class T = void>
using Result = std::expected<T, std::string>;

struct SourceFile {
  std::string key;
  fs::path path;
  Bytes bytes;
  Bytes compressed;
  std::string error;
};

struct Hash {
  bool style = false;
  std::string text;
};

struct Page {
  std::string key;
  std::vector<Hash> hashes;
};

Result<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

Result<Bytes> compress(std::span<const std::uint8_t> input) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!encoder) return std::unexpected(std::string("cannot create a brotli encoder"));
  Bytes out;
  bool ok = BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 11) &&
            BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22) &&
            BrotliEncoderSetParameter(encoder, BROTLI_PARAM_SIZE_HINT,
                                      static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 1u << 30)));
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  while (ok) {
    std::size_t available_out = 0;
    if (!BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                     nullptr, nullptr)) {
      ok = false;
      break;
    }
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(encoder, &size);
    out.insert(out.end(), chunk, chunk + size);
    if (BrotliEncoderIsFinished(encoder)) break;
  }
  BrotliEncoderDestroyInstance(encoder);
  if (!ok) return std::unexpected(std::string("brotli compression failed"));
  return out;
}

// "'sha256-<standard base64>'" of the bytes.
std::string policy_hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at)
    if (starts_with_nocase(text, at, needle)) return at;
  return std::string_view::npos;
}

// The hashes of a page's inline <script> elements (those without a src attribute) and
// <style> elements, in document order. Comments are skipped; a script's text runs to
// its closing tag (or to the end of an unterminated document), as a browser reads it.
std::vector<Hash> inline_hashes(std::string_view html) {
  std::vector<Hash> hashes;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::string_view element;
    for (const std::string_view name : {std::string_view("script"), std::string_view("style")}) {
      const std::size_t after = pos + 1 + name.size();
      if (starts_with_nocase(html, pos + 1, name) && after < html.size() &&
          (is_space(html[after]) || html[after] == '>' || html[after] == '/'))
        element = name;
    }
    if (element.empty()) {
      ++pos;
      continue;
    }
    // Attributes up to the end of the start tag; only their names matter here.
    std::size_t at = pos + 1 + element.size();
    bool has_src = false;
    bool closed = false;
    while (at < html.size()) {
      const char c = html[at];
      if (c == '>') {
        closed = true;
        ++at;
        break;
      }
      if (is_space(c) || c == '/') {
        ++at;
        continue;
      }
      const std::size_t name_start = at;
      while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
      const std::size_t name_length = at - name_start;
      if (name_length == 3 && starts_with_nocase(html, name_start, "src")) has_src = true;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && html[at] == '=') {
        ++at;
        while (at < html.size() && is_space(html[at])) ++at;
        if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
          const std::size_t end = html.find(html[at], at + 1);
          at = end == std::string_view::npos ? html.size() : end + 1;
        } else {
          while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
        }
      }
    }
    if (!closed) break;
    const std::string closing = "</" + std::string(element);
    std::size_t end = find_nocase(html, closing, at);
    if (end == std::string_view::npos) end = html.size();
    const std::string_view content = html.substr(at, end - at);
    if (element == "style" || !has_src) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
      hashes.push_back({element == "style", policy_hash({data, content.size()})});
    }
    pos = end;
  }
  return hashes;
}

// A C++ string literal body: printable ASCII as is, everything else as a three-digit
// octal escape (which never swallows the next character).
void append_escaped(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "01234567";
  for (const std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('\\');
      out.push_back(kDigits[(b >> 6) & 7]);
      out.push_back(kDigits[(b >> 3) & 7]);
      out.push_back(kDigits[b & 7]);
    }
  }
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  out += "\"sv";
  return out;
}

// Long string literals compile far faster than initializer lists of numbers.
void append_data_array(std::string& out, std::size_t index, std::span<const std::uint8_t> bytes) {
  static constexpr std::size_t kBytesPerLine = 1024;
  out += "constexpr unsigned char kData" + std::to_string(index) + "[] =";
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerLine) {
    out += "\n\"";
    append_escaped(out, bytes.subspan(at, std::min(kBytesPerLine, bytes.size() - at)));
    out += '"';
  }
  out += ";\n";
}

void append_u32_array(std::string& out, std::string_view name, const std::vector<std::uint32_t>& values) {
  out += "constexpr std::uint32_t " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i % 16 == 0) ? "\n  " : " ";
    out += std::to_string(values[i]) + ",";
  }
  out += "\n};\n";
}

std::string hash_row(const Hash& hash) {
  return std::string("{fw::CspHash::Kind::") + (hash.style ? "Style" : "Script") + ", " + literal(hash.text) + "}";
}

// Builds the index of one table and checks that the lookup the host runs finds every
// key at its own position through a slot no other key uses.
Result<bundle_index::Tables> checked_index(const std::vector<std::string>& keys, std::string_view table) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  auto tables = bundle_index::build(views);
  if (!tables) return std::unexpected(std::string(table) + " index: " + tables.error());
  if (keys.empty()) return tables;
  std::vector<bool> used(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t slot = bundle_index::slot_of(tables->seeds, keys.size(), keys[i]);
    if (used[slot]) return std::unexpected(std::string(table) + " index: collision at " + keys[i]);
    used[slot] = true;
    const std::size_t found = bundle_index::find(tables->seeds, tables->slots, keys.size(), keys[i],
                                                 [&](std::size_t p) { return std::string_view(keys[p]); });
    if (found != i) return std::unexpected(std::string(table) + " index: " + keys[i] + " is not found at its slot");
  }
  return tables;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::vector<SourceFile>> collect(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected("not a folder: " + folder.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    const fs::path relative = it->path().lexically_relative(folder);
    files.push_back({"/" + relative.generic_string(), it->path(), {}, {}, {}});
  }
  if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

// Quality 11 is slow; the files are independent, so every core takes some.
void read_and_compress(std::vector<SourceFile>& files) {
  std::atomic<std::size_t> next{0};
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(files.size(), 1));
  std::vector<std::jthread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        SourceFile& file = files[i];
        auto bytes = read_file(file.path);
        if (!bytes) {
          file.error = bytes.error();
          continue;
        }
        file.bytes = std::move(*bytes);
        auto compressed = compress(file.bytes);
        if (!compressed)
          file.error = file.key + ": " + compressed.error();
        else
          file.compressed = std::move(*compressed);
      }
    });
}

Result<std::string> generate(const fs::path& folder, std::string_view function) {
  auto collected = collect(folder);
  if (!collected) return std::unexpected(collected.error());
  std::vector<SourceFile>& files = *collected;
  read_and_compress(files);
  for (const SourceFile& file : files)
    if (!file.error.empty()) return std::unexpected(file.error);

  std::vector<std::string> keys;
  std::vector<std::string> script_hashes;
  std::vector<Page> pages;
  for (const SourceFile& file : files) {
    keys.push_back(file.key);
    if (file.key.ends_with(".js")) script_hashes.push_back(policy_hash(file.bytes));
    if (file.key.ends_with(".html"))
      pages.push_back({file.key, inline_hashes({reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()})});
  }
  std::sort(script_hashes.begin(), script_hashes.end());
  std::vector<std::string> page_keys;
  for (const Page& page : pages) page_keys.push_back(page.key);

  auto entry_index = checked_index(keys, "asset");
  if (!entry_index) return std::unexpected(entry_index.error());
  auto page_index = checked_index(page_keys, "page");
  if (!page_index) return std::unexpected(page_index.error());

  std::string out;
  out += "// Generated by qv_bundle_gen from " + std::to_string(files.size()) + " files; do not edit.\n";
  out += "#include <cstdint>\n#include <string_view>\n#include <type_traits>\n\n#include \"config/bundle.hpp\"\n\n";
  out += "namespace qv {\nnamespace {\n\nusing namespace std::string_view_literals;\n";
  out += "static_assert(std::is_same_v<std::uint8_t, unsigned char>);\n\n";

  for (std::size_t i = 0; i < files.size(); ++i) append_data_array(out, i, files[i].compressed);
  if (!files.empty()) {
    out += "\nconstexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      out += "  {" + literal(files[i].key) + ", {kData" + std::to_string(i) + ", " +
             std::to_string(files[i].compressed.size()) + "}},\n";
    out += "};\n";
    append_u32_array(out, "kEntrySeeds", entry_index->seeds);
    append_u32_array(out, "kEntrySlots", entry_index->slots);
  }
  if (!script_hashes.empty()) {
    out += "\nconstexpr fw::CspHash kScriptHashes[] = {\n";
    for (const std::string& text : script_hashes) out += "  " + hash_row({false, text}) + ",\n";
    out += "};\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    out += "\nconstexpr fw::CspHash kPage" + std::to_string(i) + "[] = {\n";
    for (const Hash& hash : pages[i].hashes) out += "  " + hash_row(hash) + ",\n";
    out += "};\n";
  }
  if (!pages.empty()) {
    out += "\nconstexpr PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
      out += "  {" + literal(pages[i].key) + ", " + (pages[i].hashes.empty() ? "{}" : "kPage" + std::to_string(i)) +
             "},\n";
    out += "};\n";
    append_u32_array(out, "kPageSeeds", page_index->seeds);
    append_u32_array(out, "kPageSlots", page_index->slots);
  }

  out += "\nconstexpr asset_bundle kBundle{\n";
  out += files.empty() ? "    {},\n" : "    kEntries,\n";
  out += script_hashes.empty() ? "    {},\n" : "    kScriptHashes,\n";
  out += pages.empty() ? "    {},\n" : "    kPages,\n";
  out += files.empty() ? "    {},\n" : "    {kEntrySeeds, kEntrySlots},\n";
  out += pages.empty() ? "    {},\n" : "    {kPageSeeds, kPageSlots},\n";
  out += "};\n\n}  // namespace\n\n";
  out += "const asset_bundle& " + std::string(function) + "() { return kBundle; }\n\n}  // namespace qv\n";
  return out;
}

// Replaces the output through a temporary file, and only when the text differs.
Result<> write_if_changed(const fs::path& output, const std::string& text) {
  if (auto existing = read_file(output);
      existing && std::string_view(reinterpret_cast<const char*>(existing->data()), existing->size()) == text)
    return {};
  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + temporary.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) return std::unexpected("cannot replace " + output.string() + ": " + ec.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv_bundle_gen <folder> <output .cpp> <function name>\n");
    return 2;
  }
  const std::string_view function = argv[3];
  if (!is_identifier(function)) {
    std::fprintf(stderr, "qv_bundle_gen: not a function name: %s\n", argv[3]);
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "qv_bundle_gen: libsodium failed to initialise\n");
    return 1;
  }
  try {
    auto text = generate(argv[1], function);
    if (!text) {
      std::fprintf(stderr, "qv_bundle_gen: %s\n", text.error().c_str());
      return 1;
    }
    if (auto written = write_if_changed(argv[2], *text); !written) {
      std::fprintf(stderr, "qv_bundle_gen: %s\n", written.error().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bundle_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
