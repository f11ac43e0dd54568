// The bridge's own work on a large store, without the engine: taking `data` out of a
// save_local body and writing a load_local answer (whole, or in the pieces the engine
// reads), for a store of 8 MiB (the save limit), mostly ASCII or mostly Hangul. Beside
// each, the way the bridge did it before, through a JSON value (nlohmann::json parse and
// dump), for comparison.
// bench/bridge/run_bridge_bench.py measures the whole round trip through the engine.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "fw/bridge.hpp"
#include "fw/json_text.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kStoreBytes = 8u << 20;

// A local.json-like text of exactly 8 MiB: saved calculations with names, memos holding
// quotation marks and line breaks, and inputs.
std::string make_store(bool hangul) {
  const std::string name = hangul ? "연봉 실수령액 (부양가족 2명)" : "net pay (2 dependants)";
  const std::string memo = hangul ? R"(부모님 댁 \"전세\" 갱신\n내년 3월, 월 350만 원)"
                                  : R"(parents' \"jeonse\" renewal\nnext March, 3.5M won)";
  std::string text = R"({"version":1,"seq":0,"saved":[)";
  for (int i = 1;; ++i) {
    std::string item = R"({"id":"L)" + std::to_string(i) + R"(","calcId":"salary","name":")" + name +
                       R"(","memo":")" + memo + R"(","v":{"pay":)" + std::to_string(35'000'000 + i) +
                       R"(,"kids":2,"rate":3.5},"pinned":false})";
    if (text.size() + item.size() + 64 > kStoreBytes) break;
    if (i > 1) text += ',';
    text += item;
  }
  text += R"(],"trash":[],"acts":[])";
  text.append(kStoreBytes - 1 - text.size(), ' ');
  text += '}';
  return text;
}

const std::string& store(bool hangul) {
  static const std::array<std::string, 2> stores = {make_store(false), make_store(true)};
  return stores[hangul ? 1 : 0];
}

// A save_local body as the page's script sends it.
const std::string& body(bool hangul) {
  static const std::array<std::string, 2> bodies = {json{{"data", store(false)}}.dump(),
                                                    json{{"data", store(true)}}.dump()};
  return bodies[hangul ? 1 : 0];
}

void count(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.SetLabel(state.range(0) ? "hangul" : "ascii");
}

void save_argument(benchmark::State& state) {
  fw::Invoke call;
  call.command = "save_local";
  call.body = body(state.range(0) != 0);
  for (auto _ : state) {
    auto data = call.string_arg("data");
    if (!data) state.SkipWithError(data.error().c_str());
    benchmark::DoNotOptimize(data);
  }
  count(state, call.body.size());
}
BENCHMARK(save_argument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void save_argument_through_a_value(benchmark::State& state) {
  const std::string& text = body(state.range(0) != 0);
  for (auto _ : state) {
    const json args = json::parse(text, nullptr, false);
    auto data = fw::string_arg(args, "save_local", "data");
    if (!data) state.SkipWithError(data.error().c_str());
    benchmark::DoNotOptimize(data);
  }
  count(state, text.size());
}
BENCHMARK(save_argument_through_a_value)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void load_answer(benchmark::State& state) {
  const std::string& text = store(state.range(0) != 0);
  for (auto _ : state) {
    std::string answer = fw::json_string(text);
    benchmark::DoNotOptimize(answer);
  }
  count(state, text.size());
}
BENCHMARK(load_answer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The answer as the engine takes it: written in pieces of the engine's read size.
void load_answer_in_pieces(benchmark::State& state) {
  const std::string& text = store(state.range(0) != 0);
  std::array<char, 8192> piece;
  for (auto _ : state) {
    fw::JsonStringWriter writer(text);
    std::size_t total = 0;
    while (const std::size_t n = writer.write(piece.data(), piece.size())) total += n;
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
  count(state, text.size());
}
BENCHMARK(load_answer_in_pieces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void load_answer_through_a_value(benchmark::State& state) {
  const std::string& text = store(state.range(0) != 0);
  for (auto _ : state) {
    std::string answer = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    benchmark::DoNotOptimize(answer);
  }
  count(state, text.size());
}
BENCHMARK(load_answer_through_a_value)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
