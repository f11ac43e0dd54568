// The updater facility: reads the update manifest, picks this host's package, compares
// versions, downloads the package, checks its minisign signature and installs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fw/runtime.hpp"
#include "fw/semver.hpp"
#include "fw/types.hpp"

namespace fw {

class AppHandle;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of a minisign public-key text
  std::string install_mode;  // "passive"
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
  // From the `updater` plug-in settings and the package version of the application.
  static Result<Updater> build(const AppHandle& app);

  // Nothing newer, an offer, or the failure text.
  Task<Result<std::optional<UpdateOffer>>> check() const;
  // A failure text, or (after the installer started) the process has ended.
  Task<Result<>> download_and_install(const UpdateOffer& offer) const;

 private:
  Updater(const AppHandle& app, UpdaterSettings settings, SemVer current);
  std::shared_ptr<struct AppCore> core_;
  UpdaterSettings settings_;
  SemVer current_;
};

}  // namespace fw
