// Speed of the host's JSON on a local.json-like document of about 8 MiB: saved
// calculations with Korean names and memos, numbers, nested arrays and histories.
// The goal for check_json_text is at least 300 MB/s.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "src/json.hpp"

namespace {

using qv::Json;

// The build loop below stops at the first batch boundary where the compact text reaches at least
// this many bytes (8 × 1,048,576 = 8,388,608), so the measured document is somewhat larger than
// the target.
constexpr std::size_t kTargetBytes = 8u << 20;

// Every random choice comes from the one generator passed in, so entries depend on their position
// in the sequence: any change to the number of draws per entry changes all later entries.
Json saved_calc(std::mt19937& rng, int id) {
  static const char* names[] = {"연봉 실수령액", "퇴직금 계산", "실업급여 예상", "전세 대출 이자", "취득세 (1주택)",
                                "연말정산 환급", "주휴수당", "BMI 체크"};
  static const char* memos[] = {"올해 기준으로 다시 계산해 볼 것", "부모님 댁 \"전세\" 갱신\n내년 3월",
                                "월 350만 원, 부양가족 2명", "비교용 — 작년 값 유지", ""};
  static const char* calcs[] = {"salary", "severance", "ui", "loan", "acqtax", "yearend", "weekly", "bmi"};
  // Indexes a table with rng() modulo its length; for example, with the eight-entry calcs table, a
  // draw of 13 picks index 5, "weekly".
  auto pick = [&rng](auto& table) { return table[rng() % std::size(table)]; };
  // Called once for the entry's "v" and again for each history record, so each call draws fresh
  // values.
  auto inputs = [&] {
    Json v = Json::object();
    v["pay"] = 20000000 + rng() % 80000000;
    v["rate"] = static_cast<double>(rng() % 10000) / 1000;
    v["kids"] = rng() % 4;
    v["months"] = Json::array({1, 2, 3, static_cast<int>(rng() % 12)});
    v["rows"] = Json::array({Json::array({"기본급", rng() % 5000000}), Json::array({"식대", 200000})});
    v["tax_free"] = rng() % 2 == 0;
    return v;
  };
  Json calc = {
      {"id", "L" + std::to_string(id)}, {"calcId", pick(calcs)},  {"name", pick(names)},
      {"folder", "가계부"},              {"v", inputs()},           {"memo", pick(memos)},
      {"created", "2025-01-02"},         {"updated", "2025-03-04"}, {"pinned", false},
      {"inFlow", rng() % 2 == 1},        {"share", nullptr},        {"uploaded", false},
      {"alert", {{"on", true}, {"days", 7}}},
      {"tags", Json::array({"세금", "월급", "2025"})},
  };
  Json hist = Json::array();
  // From 0 to 3 history records; the date suffix i + 1 gives days 01 to 03.
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
    hist.push_back({{"at", "2025-02-0" + std::to_string(i + 1)}, {"note", "수정 전"}, {"v", inputs()}});
  calc["hist"] = hist;
  return calc;
}

// One document, made once: compact as the page writes it, or indented.
const std::string& document(bool indented) {
  // Both texts are built on first use and shared by every benchmark, so the setup cost is paid
  // only once and is never inside a timed loop.
  static const std::array<std::string, 2> texts = [] {
    // A fixed seed makes every run measure the same document.
    std::mt19937 rng(42);
    Json store = {{"version", 1}, {"saved", Json::array()}, {"trash", Json::array()}, {"acts", Json::array()}};
    int id = 0;
    std::string compact;
    // Adds 1000 entries at a time and dumps the whole store again after each batch, so the size is
    // checked only at batch boundaries.
    while (compact.size() < kTargetBytes) {
      for (int i = 0; i < 1000; ++i) store["saved"].push_back(saved_calc(rng, ++id));
      // Keeps "seq" equal to the last id handed out, which is also the number of saved entries.
      store["seq"] = id;
      compact = store.dump();
    }
    // The indented copy holds the same values with two-space indentation, so it is longer than the
    // compact one.
    return std::array<std::string, 2>{compact, store.dump(2)};
  }();
  return texts[indented ? 1 : 0];
}

// Argument 0 checks the compact text and argument 1 checks the indented text.
void check(benchmark::State& state) {
  const std::string& text = document(state.range(0) != 0);
  for (auto _ : state) {
    auto checked = qv::check_json_text(text);
    // A failed check marks the run as errored and ends it at the next loop pass.
    if (!checked) state.SkipWithError(checked.error().c_str());
    benchmark::DoNotOptimize(checked);
  }
  // Throughput is iterations times the input size, so the reported bytes per second compare
  // directly across both texts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(check)->ArgName("indented")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reads only the compact text.
void read(benchmark::State& state) {
  const std::string& text = document(false);
  for (auto _ : state) {
    auto value = qv::read_json_text(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(read)->Unit(benchmark::kMillisecond);

void render(benchmark::State& state) {
  // Parsed once, before timing starts, so the loop measures rendering alone.
  const Json value = Json::parse(document(false));
  // Taken from the rendered output rather than the input, because rendering need not reproduce the
  // input's length.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = qv::render_json(value);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(render)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
