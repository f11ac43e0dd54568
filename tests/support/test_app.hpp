// Helpers the unit tests share: whole-file reads and writes, addresses, the host's app
// context on the fake backend, small answers for the test server, a whole program for
// this machine, and a fixture for the updater against that server with a signing key.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/constants.hpp"
#include "fw/fake.hpp"
#include "fw/updater.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/minisign_tool.hpp"

namespace qv::test {

// The file's bytes, or nothing when there is no file at `path`.
inline std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path);
}

// Writes `data`, making the folders above `path` first.
inline void put_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, data);
}

// The file's bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An address written in a test; a typo there throws rather than testing something else.
inline fw::Url url(const std::string& text) {
  auto parsed = fw::Url::parse(text);
  if (!parsed) throw std::runtime_error(text + ": " + parsed.error());
  return *parsed;
}

// The context the host starts with: its identifier and the page permissions.
inline fw::app_context host_context() {
  fw::app_context context = fw::fake::test_context(std::string(qv::IDENTIFIER));
  context.permissions = qv::make_page_permissions();
  return context;
}

inline HttpAnswer answer(int status, std::string body = {}) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// A whole program for this machine, as the update check reads one: the running
// executable's identity (class, byte order, OS ABI, type and machine) and one loadable
// segment holding the whole file, `tail` included. Nothing runs it.
inline std::string whole_program(std::string_view tail) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  Elf64_Ehdr header{};
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  if (in.gcount() != static_cast<std::streamsize>(sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("/proc/self/exe is no 64-bit ELF program");
  }
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_X;
  load.p_filesz = load.p_memsz = sizeof header + sizeof load + tail.size();
  load.p_align = 0x1000;
  std::string program(reinterpret_cast<const char*>(&header), sizeof header);
  program.append(reinterpret_cast<const char*>(&load), sizeof load);
  program += tail;
  return program;
}

// The updater pointed at a TLS test server whose authority it trusts: a key pair for the
// whole suite, and a "running program" in a temporary folder for the update to replace.
class UpdaterFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() { key_ = std::make_unique<TestKey>(); }
  static void TearDownTestSuite() { key_.reset(); }

  void SetUp() override {
    target_ = folder_.path() / "quorvel";
    write_file(target_, "the running program");
  }

  fw::UpdaterSettings settings() const {
    fw::UpdaterSettings s;
    s.endpoints = {server_.url("/desktop/latest.json")};
    s.pubkey = key_->pubkey_base64();
    s.install_mode = "passive";
    s.executable = target_;
    s.ca_file = HttpServer::ca_file();
    s.temp_folder = temp_.path();
    return s;
  }

  static inline std::unique_ptr<TestKey> key_;
  HttpServer server_{Transport::Tls};
  fw::fake::TestApp app_;
  TempFolder folder_;
  TempFolder temp_;  // where zip packages are unpacked
  std::filesystem::path target_;
};

}  // namespace qv::test
