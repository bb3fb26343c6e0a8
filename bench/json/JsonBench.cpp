// Parse and write throughput of Vorn::Json against nlohmann::json and RapidJSON's DOM, on the same
// documents in one run: a service-call envelope, a task list and a large mixed document.
#include <Vorn/Json.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

namespace {

/// Deterministic pseudo-random numbers, so every run measures the same text.
class Random {
public:
    // This steps a 64-bit linear congruential state and returns bits 33 and up, so each result
    // fits in 31 bits.
    uint32_t next()
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(m_state >> 33);
    }
    // n must be positive. The modulo gives a slightly uneven spread, which does not matter for
    // filling test data.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }

private:
    // The fixed seed makes every new Random produce the same sequence, so taskList and
    // largeDocument each start from the same numbers.
    uint64_t m_state = 42;
};

std::string word(Random& random)
{
    // The last two words are non-ASCII UTF-8, so the documents contain multi-byte characters.
    static const char* const words[] = {"platform", "queue", "maintenance", "cleanup", "report",  "export", "nightly",
                                        "sync",     "mail",  "backup",      "index",   "données", "日本"};
    // The 13 here must equal the number of words in the array.
    return words[random.below(13)];
}

std::string taskObject(Random& random, int id)
{
    Vorn::Json::Object task;
    // state takes one of 1, 2, 4, 8 or 16. progress is 0 to 99.99 with two decimals. message holds
    // quotes and a tab, so every writer must escape them.
    task.add("id", id)
        .add("reference", "task-" + std::to_string(id))
        .add("queue", "platform/" + word(random))
        .add("state", 1 << random.below(5))
        .add("retryCount", random.below(4))
        .add("retryMinBackoff", 5000)
        .add("retryMaxBackoff", 30000)
        .add("tag", word(random))
        .add("created", "2024-03-07 09:" + std::to_string(10 + random.below(50)) + ":00")
        .add("progress", random.below(10000) / 100.0)
        .add("message", "Step \"" + word(random) + "\" done\tin " + std::to_string(random.below(900)) + " ms")
        .add("cancelRequested", random.below(2) == 0);
    return task;
}

std::string envelope()
{
    // params and executionPlan are inserted with addJson as already-written JSON text.
    // executionPlan carries a null value.
    return Vorn::Json::Object()
        .add("service", "TaskQueue")
        .add("operation", "addTask")
        .addJson("params", Vorn::Json::Object()
                               .add("queue", "platform/maintenance")
                               .add("reference", "cleanup-42")
                               .add("retryCount", 3)
                               .add("retryMinBackoff", 5000)
                               .add("retryMaxBackoff", 30000)
                               .add("tag", "nightly")
                               .addJson("executionPlan", "{\"delay\":0,\"repeatAfter\":3600000,\"runAt\":null}")
                               .toJson())
        .add("requestId", 1234567)
        .add("user", "svc-maint");
}

std::string taskList(size_t bytes)
{
    Random random;
    Vorn::Json::Array list;
    // The loop adds whole task objects until the text reaches bytes, so the result overshoots the
    // target by at most one object.
    for (int id = 1; list.text().size() < bytes; ++id)
        list.addJson(taskObject(random, id));
    return list;
}

std::string largeDocument(size_t bytes)
{
    Random random;
    Vorn::Json::Array records;
    for (int id = 1; records.text().size() < bytes; ++id) {
        Vorn::Json::Array samples;
        // Each record gets 16 samples of 0 to 999.999 with three decimals, and 8 counters of up to
        // about 2.1e12 (a 31-bit value times 1000), which do not fit in 32 bits.
        for (int i = 0; i < 16; ++i)
            samples.add(random.below(1000000) / 1000.0);
        Vorn::Json::Array counters;
        for (int i = 0; i < 8; ++i)
            counters.add(static_cast<long long>(random.next()) * 1000);
        records.addJson(Vorn::Json::Object()
                            .add("host", "node-" + std::to_string(random.below(500)))
                            .addJson("task", taskObject(random, id))
                            .addJson("samples", samples.toJson())
                            .addJson("counters", counters.toJson())
                            .add("note", std::string(static_cast<size_t>(random.below(200)), 'x') + "\\ \"é\"")
                            .toJson());
    }
    return Vorn::Json::Object().add("version", 3).addJson("records", records.toJson()).toJson();
}

const std::string& document(int which)
{
    // The three documents are generated together on the first call, before that case's timed loop,
    // and every later case reuses them. which must be 0, 1 or 2.
    static const std::string documents[] = {envelope(), taskList(50 * 1024), largeDocument(5 * 1024 * 1024)};
    return documents[which];
}

void label(benchmark::State& state, const std::string& text)
{
    // Bytes processed is iterations times the document size, so the report shows parse or write
    // throughput in bytes/s, and "bytes" shows the document size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void VornParse(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Vorn::Json::parse(text));
    label(state, text);
}

void NlohmannParse(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    label(state, text);
}

void RapidJsonParse(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The Document is created inside the loop, so each iteration pays for allocating and
        // freeing it, as the other parsers do with the values they return.
        rapidjson::Document parsed;
        parsed.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(parsed.HasParseError());
    }
    label(state, text);
}

void VornWrite(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    // The text is parsed once outside the loop, so only serialization is timed.
    const Vorn::Variant value = Vorn::Json::parse(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.toJson());
    label(state, text);
}

void NlohmannWrite(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    const nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump());
    label(state, text);
}

void RapidJsonWrite(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    rapidjson::Document value;
    value.Parse(text.c_str(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        // The output is copied into a std::string so the result matches what the other writers
        // return.
        benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
    }
    label(state, text);
}

// 0: envelope, 1: task list (50 KB), 2: large document (5 MB).
#define VORN_JSON_BENCH(name) BENCHMARK(name)->ArgName("doc")->Arg(0)->Arg(1)->Arg(2)
// Each case is registered three times, with doc set to 0, 1 and 2.
VORN_JSON_BENCH(VornParse);
VORN_JSON_BENCH(NlohmannParse);
VORN_JSON_BENCH(RapidJsonParse);
VORN_JSON_BENCH(VornWrite);
VORN_JSON_BENCH(NlohmannWrite);
VORN_JSON_BENCH(RapidJsonWrite);

} // namespace

BENCHMARK_MAIN();
