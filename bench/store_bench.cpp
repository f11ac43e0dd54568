// The save path of a large local store: the valid-JSON test, then the atomic write
// (temporary file, fsync, rename, folder fsync). The fsync share depends on the disk.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "src/json.hpp"
#include "src/store.hpp"

namespace {

namespace fs = std::filesystem;

// A local.json-like document of about 8 MiB: saved calculations with Korean names,
// inputs, history and tags.
const std::string& store_text() {
  // Built once, on first use, and shared by all three benchmarks.
  static const std::string text = [] {
    qv::Json saved = qv::Json::array();
    std::size_t size = 0;
    // Sums each rendered entry plus one byte for its separating comma, stopping once the sum
    // reaches 8 MiB minus 4096; the finished document is therefore about 8 MiB.
    for (int i = 0; size < 8u * 1024 * 1024 - 4096; ++i) {
      qv::Json entry = {
          {"id", "L" + std::to_string(i)},
          {"calcId", "salary"},
          {"name", "월급 실수령액 계산 " + std::to_string(i)},
          {"folder", "회사"},
          {"memo", "연봉 협상 전에 다시 볼 것. 비과세 식대 포함."},
          {"pinned", i % 7 == 0},
          {"tags", {"월급", "세금", "2025"}},
          {"inputs", {{"annual", 42'000'000 + i}, {"dependents", 2}, {"nontax", 200'000}, {"rate", 3.5}}},
          {"result", {{"headline", 2'950'000 + i}, {"unit", "원"}}},
          {"hist", {{{"at", "2025-03-01"}, {"note", "이전 값"}, {"v", {{"annual", 40'000'000}}}}}},
          {"at", "2025-03-14"},
          {"uploaded", false},
      };
      // Each entry is rendered only to measure its size; the rendered text is then discarded.
      std::string one = qv::render_json(entry);
      size += one.size() + 1;
      saved.push_back(std::move(entry));
    }
    // "seq" is the number of saved entries.
    return qv::render_json(qv::Json{{"version", 1}, {"seq", saved.size()}, {"saved", saved},
                                    {"trash", qv::Json::array()}, {"acts", qv::Json::array()}});
  }();
  return text;
}

// A temporary directory owned for the lifetime of one benchmark function.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // whose data() is passed.
    std::string pattern = (fs::temp_directory_path() / "qv-store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    // The error_code overload keeps the destructor from throwing; remove_all deletes local.json
    // and any temporary file left behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each pass checks the text and then replaces the same target file, as a save would.
void BM_SaveLocal(benchmark::State& state) {
  const std::string& text = store_text();
  Folder folder;
  const fs::path target = folder.path() / "local.json";
  for (auto _ : state) {
    auto checked = qv::check_json_text(text);
    if (!checked) state.SkipWithError(checked.error().c_str());
    auto written = qv::write_atomic(target, text);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
// Real time is used because fsync waits on the disk, and CPU time alone would leave that wait out.
BENCHMARK(BM_SaveLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// Leaves out the check, so the difference from BM_SaveLocal is the check's share of the cost.
void BM_WriteAtomicOnly(benchmark::State& state) {
  const std::string& text = store_text();
  Folder folder;
  const fs::path target = folder.path() / "local.json";
  for (auto _ : state) {
    auto written = qv::write_atomic(target, text);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteAtomicOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTextFile(benchmark::State& state) {
  const std::string& text = store_text();
  Folder folder;
  const fs::path target = folder.path() / "local.json";
  if (!qv::write_atomic(target, text)) state.SkipWithError("setup write failed");
  for (auto _ : state) {
    auto read = qv::read_text_file(target);
    // Both the outer result and the value it holds must be present.
    if (!read || !*read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTextFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
