/*
 * Asks a configured endpoint for a release manifest and, when that manifest's version is higher
 * than the running one, downloads, verifies and installs the package for this platform. Updater is
 * built from the app's "updater" plugin settings, and the install mode defaults to "passive".
 * check() returns an UpdateOffer that carries its own copy of those settings, and
 * download_and_install() takes that offer, so the offer is what links the two calls. Each network
 * send, and the verify-and-install step, runs as a job on the runtime's blocking pool that a
 * coroutine awaits. On Windows the package's installer is started and the process exits; elsewhere
 * the running executable is replaced.
 */
#include "fw/updater.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "fw/app.hpp"
#include "fw/http.hpp"
#include "fw/minisign.hpp"
#include "fw/update_package.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace fw {
namespace {

// Views the string's bytes without copying them, so the span is valid only while the string lives
// unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Both requests go over https only, redirects included: an unencrypted address is refused
// before anything is sent there.
http::Request updater_request(std::string url, std::string accept, const UpdaterSettings& settings) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Accept", std::move(accept)}};
  request.timeout = std::chrono::milliseconds(0);  // a check may wait for good
  request.error_status_fails = false;              // statuses are answers here
  request.body_limit = 0;
  request.user_agent = std::string(kUpdaterUserAgent);
  request.reach = http::Reach::Https;
  request.ca_file = settings.ca_file;
  return request;
}

#ifdef _WIN32
// Converts in two passes: the first call, with no buffer, returns the length needed, and the
// second fills a string of exactly that size. Empty input returns at once, so no zero-length
// conversion is ever attempted.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The same two-pass conversion, from UTF-16 back to UTF-8.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The host's own arguments after its program path.
std::vector<std::string> host_args() {
  int count = 0;
  // Index 0 is the program path, so copying starts at 1. If parsing fails, argv is null and the
  // list stays empty. The array is freed with LocalFree, as CommandLineToArgvW requires.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv && i < count; ++i) args.push_back(narrow(argv[i]));
  if (argv) LocalFree(argv);
  return args;
}

// Starts the passive installation; on success the process ends here with code 0.
Result<> start_installer(const update::InstallerCommand& command) {
  const std::wstring program = widen(command.program);
  const std::wstring arguments = widen(command.arguments());
  HINSTANCE started = ShellExecuteW(nullptr, L"open", program.c_str(), arguments.c_str(), nullptr, SW_SHOW);
  // ShellExecuteW reports success with a value above 32; anything lower is turned into the system
  // message for GetLastError. After a successful start the function never returns.
  if (reinterpret_cast<INT_PTR>(started) <= 32) return fail(std::system_category().message(GetLastError()));
  ExitProcess(0);
}

// A Zip is unpacked, and the kind found inside replaces the one passed in, so the command is
// chosen by what the archive held. Exe and Msi bytes are written into a fresh temporary folder.
// Any other kind is refused before anything is written.
Result<> install_windows(const std::string& package, update::PackageKind kind, const std::filesystem::path& temp_root) {
  std::filesystem::path folder;
  std::filesystem::path installer;
  if (kind == update::PackageKind::Zip) {
    auto unpacked = update::unpack_zip(as_bytes(package), update::Os::Windows, temp_root);
    if (!unpacked) return fail(unpacked.error());
    folder = unpacked->folder;
    installer = unpacked->installer;
    kind = unpacked->kind;
  } else if (kind == update::PackageKind::Exe || kind == update::PackageKind::Msi) {
    auto made = update::make_temp_folder(temp_root);
    if (!made) return fail(made.error());
    folder = *made;
    installer = folder / (kind == update::PackageKind::Exe ? "quorvel-setup.exe" : "quorvel-setup.msi");
    std::ofstream out(installer, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    // The stream state after close shows a failed write or close; the folder is then removed, so
    // no partial installer is left behind.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return fail("cannot write " + installer.string());
    }
  } else {
    return fail("the update package is a Linux program, which cannot be installed on this system");
  }
  const auto args = host_args();
  const char* systemroot = std::getenv("SYSTEMROOT");
  // Only Exe gets the NSIS command; every other kind gets the MSI command. SYSTEMROOT is passed
  // along only when it is set.
  const auto command = kind == update::PackageKind::Exe
                           ? update::nsis_command(installer, args)
                           : update::msi_command(installer, args, systemroot ? std::optional<std::string_view>(systemroot)
                                                                             : std::nullopt);
  auto started = start_installer(command);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // only reached when the start failed
  return started;
}
#endif

#ifndef _WIN32
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file fails to open and leaves the stream neither good nor at eof, so it is reported;
  // reaching the end of the file is the normal stop.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail("cannot read " + path.string());
  return data;
}

// Only a program that can run here replaces the executable: one that cannot would end the
// next start.
Result<> replace_with_program(std::span<const std::uint8_t> program, const std::filesystem::path& target) {
  auto running = update::running_elf_header();
  if (!running) return fail(running.error());
  // A failed check is returned unchanged, and nothing is written.
  if (auto fits = update::check_runs_here(program, *running); !fits) return fits;
  return update::replace_executable(program, target);
}

// Puts a verified Linux package in place of the executable.
Result<> install_linux(const std::string& package, update::PackageKind kind, const std::filesystem::path& executable,
                       const std::filesystem::path& temp_root) {
  std::filesystem::path target = executable;
  // An empty configured executable means the running executable is the one replaced.
  if (target.empty()) {
    auto running = update::running_executable();
    if (!running) return fail(running.error());
    target = *running;
  }
  // A bare ELF is installed directly, with no temporary folder. A Zip is unpacked, and its
  // installer entry is read back as the program.
  if (kind == update::PackageKind::Elf) return replace_with_program(as_bytes(package), target);
  if (kind != update::PackageKind::Zip) {
    return fail("the update package is a Windows installer, which cannot be installed on this system");
  }
  auto unpacked = update::unpack_zip(as_bytes(package), update::Os::Linux, temp_root);
  if (!unpacked) return fail(unpacked.error());
  auto program = read_file(unpacked->installer);
  // The result is held so that the unpacked folder is removed whether reading or replacing
  // succeeded or failed.
  Result<> replaced = program ? replace_with_program(as_bytes(*program), target) : fail(program.error());
  std::error_code ignored;
  std::filesystem::remove_all(unpacked->folder, ignored);
  return replaced;
}
#endif

// Everything after the download, on the blocking pool: the signature first, then the kind,
// and only then is anything written.
Result<> verify_and_install(const std::string& package, const UpdateOffer& offer) {
  // The configured pubkey, the offer's signature and its version are all passed to the check, and
  // a failed verification is returned as it is.
  if (auto verified = minisign::verify_package(offer.settings.pubkey, offer.signature, as_bytes(package), offer.version);
      !verified) {
    return verified;
  }
  auto kind = update::package_kind(as_bytes(package));
  if (!kind) return fail(kind.error());
  std::error_code error;
  // A configured temp_folder is used as it is; only otherwise is the system temporary directory
  // asked for, and only that call can set error.
  const auto temp_root = !offer.settings.temp_folder.empty() ? offer.settings.temp_folder
                                                             : std::filesystem::temp_directory_path(error);
  if (error) return fail("cannot find the temporary folder: " + error.message());
#ifdef _WIN32
  return install_windows(package, *kind, temp_root);
#else
  return install_linux(package, *kind, offer.settings.executable, temp_root);
#endif
}

}  // namespace

Result<UpdaterSettings> Updater::settings_from(const AppHandle& app) {
  UpdaterSettings settings;
  const auto& plugins = app.config().plugins;
  const auto found = plugins.find("updater");
  if (found == plugins.end() || found->second.is_null()) return settings;
  const nlohmann::json& json = found->second;
  if (!json.is_object()) return fail("invalid updater settings: expected an object");
  if (auto endpoints = json.find("endpoints"); endpoints != json.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return fail("invalid updater settings: `endpoints` must be a list of addresses");
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string()) return fail("invalid updater settings: `endpoints` must be a list of addresses");
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto pubkey = json.find("pubkey"); pubkey != json.end() && !pubkey->is_null()) {
    if (!pubkey->is_string()) return fail("invalid updater settings: `pubkey` must be a text");
    settings.pubkey = pubkey->get<std::string>();
  }
  if (auto windows = json.find("windows"); windows != json.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string()) {
      settings.install_mode = mode->get<std::string>();
    }
  }
  return settings;
}

Result<Updater> Updater::build(const AppHandle& app) {
  auto settings = settings_from(app);
  if (!settings) return fail(settings.error());
  return build(app, std::move(*settings));
}

Result<Updater> Updater::build(const AppHandle& app, UpdaterSettings settings) {
  // The default applies both to settings read from the configuration and to settings passed in
  // directly.
  if (settings.install_mode.empty()) settings.install_mode = "passive";
  return Updater(app, std::move(settings), app.package().version);
}

// current_ is the app package's version, which check() compares against.
Updater::Updater(const AppHandle& app, UpdaterSettings settings, SemVer current)
    : core_(app.core()), settings_(std::move(settings)), current_(std::move(current)) {}

Task<Result<std::optional<UpdateOffer>>> Updater::check() const {
  using Answer = Result<std::optional<UpdateOffer>>;
  // One endpoint is configured; the check never falls back to another address.
  if (settings_.endpoints.empty()) co_return Answer(fail("Updater does not have any endpoints set."));
  const http::Request request = updater_request(settings_.endpoints.front(), "application/json", settings_);
  auto job = core_->runtime->blocking([request] { return http::send(request); });
  auto sent = co_await job;
  // The outer result is the blocking job's own; the inner one is the HTTP send's.
  if (!sent) co_return Answer(fail(sent.error()));
  if (!*sent) co_return Answer(fail(sent->error()));
  const http::Response& response = **sent;

  // 204 means there is no update, and the answer is an empty offer, not a failure. Any other
  // status outside 200 to 299 is an error.
  if (response.status == 204) co_return Answer(std::optional<UpdateOffer>());
  if (response.status < 200 || response.status > 299) {
    co_return Answer(fail("Could not fetch a valid release JSON from the remote"));
  }
  auto body = response.text();
  if (!body) co_return Answer(fail(body.error()));
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& error) {
    co_return Answer(fail(error.what()));
  }
  auto manifest = update::read_manifest(json);
  if (!manifest) co_return Answer(fail(manifest.error()));
  // Chosen before comparing: a manifest without this host's entry, or with one that is not
  // https, fails every check.
  const auto keys = update::platform_keys();
  auto entry = update::choose_platform(*manifest, keys);
  if (!entry) co_return Answer(fail(entry.error()));
  if (auto secure = http::require_https(entry->url); !secure) co_return Answer(fail(secure.error()));
  // Only a strictly higher version gives an offer. For example, with current 1.2.0, a manifest of
  // 1.2.0 or 1.1.9 gives an empty answer.
  if (!(manifest->version > current_)) co_return Answer(std::optional<UpdateOffer>());

  UpdateOffer offer;
  offer.version = manifest->version.str();
  offer.current_version = current_.str();
  offer.notes = manifest->notes;
  offer.date = manifest->pub_date;
  offer.url = entry->url;
  offer.signature = entry->signature;
  // The offer carries the settings, so the download later uses the same pubkey, temporary folder,
  // executable and CA file.
  offer.settings = settings_;
  co_return Answer(std::optional<UpdateOffer>(std::move(offer)));
}

Task<Result<>> Updater::download_and_install(UpdateOffer offer) const {
  // This is the same https-only request as the check, built from the settings carried in the
  // offer.
  const http::Request request = updater_request(offer.url, "application/octet-stream", offer.settings);
  auto job = core_->runtime->blocking([request] { return http::send(request); });
  auto sent = co_await job;
  if (!sent) co_return Result<>(fail(sent.error()));
  if (!*sent) co_return Result<>(fail(sent->error()));
  http::Response& response = **sent;
  if (response.status < 200 || response.status > 299) {
    co_return Result<>(fail("`Download request failed with status: " + http::status_text(response.status) + "`"));
  }
  if (!response.body) co_return Result<>(fail(response.body.error()));

  // The package and the offer are moved into shared pointers to const, so the job's lambda copies
  // only pointers and keeps both alive while it runs.
  auto package = std::make_shared<const std::string>(std::move(*response.body));
  auto offered = std::make_shared<const UpdateOffer>(std::move(offer));
  auto install = core_->runtime->blocking([package, offered] { return verify_and_install(*package, *offered); });
  auto installed = co_await install;
  // The outer failure is the job's; otherwise the install's own result is returned as it is. On
  // Windows a successful start never reaches this point.
  if (!installed) co_return Result<>(fail(installed.error()));
  co_return *installed;
}

}  // namespace fw
