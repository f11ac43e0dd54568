// The updater facility: reads the update manifest, picks this host's package, compares
// versions, downloads the package, checks its minisign signature and installs it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/runtime.hpp"
#include "fw/semver.hpp"
#include "fw/types.hpp"

namespace fw {

class AppHandle;
struct AppCore;

// The facility's product token, sent as the HTTP client's user agent.
inline constexpr std::string_view kUpdaterUserAgent = "quorvel-updater/0.1.5";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of a minisign public-key text
  std::string install_mode;  // "passive"
  // The file a Linux package replaces; empty: the running executable. Never read from the
  // configuration.
  std::filesystem::path executable;
  // The certificate authorities trusted for the updater's requests (a PEM file); empty: the
  // system's. Never read from the configuration.
  std::string ca_file;
  // Where a zip package is unpacked; empty: the system's temporary folder. Never read from
  // the configuration.
  std::filesystem::path temp_folder;
};

struct UpdateOffer {
  std::string version;          // published, canonical text
  std::string current_version;  // running, canonical text
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;        // package address chosen for this host
  std::string signature;  // base64 of a minisign signature text
  UpdaterSettings settings;
};

class Updater {
 public:
  // The `updater` plug-in settings of the configuration; none at all gives empty settings
  // (the check then fails for want of an endpoint).
  static Result<UpdaterSettings> settings_from(const AppHandle& app);

  // From the `updater` plug-in settings and the package version of the application.
  static Result<Updater> build(const AppHandle& app);
  // With settings given rather than read from the configuration.
  static Result<Updater> build(const AppHandle& app, UpdaterSettings settings);

  // Nothing newer, an offer, or the failure text. The updater must outlive the task.
  Task<Result<std::optional<UpdateOffer>>> check() const;
  // A failure text, or success once a Linux package has replaced the executable (the
  // caller restarts); a Windows installer start ends the process instead.
  Task<Result<>> download_and_install(UpdateOffer offer) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(const AppHandle& app, UpdaterSettings settings, SemVer current);
  std::shared_ptr<AppCore> core_;
  UpdaterSettings settings_;
  SemVer current_;
};

}  // namespace fw
