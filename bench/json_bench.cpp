// The agent's JSON layer on large texts (Google Benchmark):
// - BM_ParseRedactWrite: what a large request or forwarded answer costs the agent: parse, mask for the log,
//   write; its "per_key" time must stay flat from 1k to 1M keys (linear work);
// - the same parse by the libraries we chose between: nlohmann's own parser into the agent's value type,
//   nlohmann's ordered_json (the old, quadratic object type; small sizes only), and Boost.JSON;
// - BM_ArrayMemory: the heap a parsed 64 MiB array of small numbers holds, per byte of text ("x_text").
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <random>
#include <string>

#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/redact.hpp"

namespace {

using vok::platform::Json;

// An object with `keys` members as a management server or a local service writes it: short keys, values
// of each kind, one credential header.
std::string object_text(long keys) {
    std::mt19937 random(42);
    std::string text = "{\"Authorization\": \"Bearer x\"";
    for (long i = 0; i < keys - 1; ++i) {
        text += ", \"key" + std::to_string(i) + "\": ";
        switch (i % 4) {
            case 0:
                text += std::to_string(random() % 100000);
                break;
            case 1:
                text += "\"value " + std::to_string(random()) + "\"";
                break;
            case 2:
                text += "[1, 2.5, true]";
                break;
            default:
                text += "{\"url\": \"https://user:pw@example.com/x\"}";
        }
    }
    return text + "}";
}

// An array of small numbers without blanks, [0,17,3,...], of at least `bytes` bytes: the densest text per
// value short of single digits.
std::string array_text(std::size_t bytes) {
    std::mt19937 random(42);
    std::string text = "[0";
    while (text.size() < bytes) {
        // Two appends: GCC 12 at -O3 takes `"," + std::to_string(...)` for an overlapping copy (-Wrestrict).
        text += ',';
        text += std::to_string(random() % 100);
    }
    return text + "]";
}

void per_key(benchmark::State& state) {
    state.counters["per_key"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseRedactWrite(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        const Json value = vok::platform::parse_json(text);
        benchmark::DoNotOptimize(vok::platform::redacted_json_text(value));
    }
    per_key(state);
}
BENCHMARK(BM_ParseRedactWrite)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinTime(1)
    ->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vok::platform::parse_json(text));
    }
    per_key(state);
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(100000)->Arg(1000000)->MinTime(1)->Unit(benchmark::kMillisecond);

void BM_NlohmannParserSameValues(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Json::parse(text));
    }
    per_key(state);
}
BENCHMARK(BM_NlohmannParserSameValues)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinTime(1)
    ->Unit(benchmark::kMillisecond);

void BM_NlohmannOrderedJson(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    }
    per_key(state);
}
BENCHMARK(BM_NlohmannOrderedJson)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_BoostJson(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::json::parse(text));
    }
    per_key(state);
}
BENCHMARK(BM_BoostJson)->Arg(1000)->Arg(100000)->Arg(1000000)->MinTime(1)->Unit(benchmark::kMillisecond);

// Heap in use (small blocks and mmapped ones) held by what `parse` returns, per byte of the text.
template <class Parse>
void array_memory(benchmark::State& state, Parse parse) {
    const std::string text = array_text(64u << 20);
    double ratio = 0;
    for (auto _ : state) {
        const auto before = mallinfo2();
        auto value = parse(text);
        const auto after = mallinfo2();
        ratio = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) /
                static_cast<double>(text.size());
        benchmark::DoNotOptimize(value);
    }
    state.counters["x_text"] = ratio;
}

void BM_ArrayMemory(benchmark::State& state) {
    array_memory(state, [](const std::string& text) { return vok::platform::parse_json(text); });
}
BENCHMARK(BM_ArrayMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArrayMemoryNlohmannParser(benchmark::State& state) {
    array_memory(state, [](const std::string& text) { return Json::parse(text); });
}
BENCHMARK(BM_ArrayMemoryNlohmannParser)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArrayMemoryBoostJson(benchmark::State& state) {
    array_memory(state, [](const std::string& text) { return boost::json::parse(text); });
}
BENCHMARK(BM_ArrayMemoryBoostJson)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
