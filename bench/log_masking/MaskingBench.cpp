// Masking of private JSON values runs on every JSON document that is logged.
// Throughput in bytes/s over documents of 1 KB, 64 KB and 1 MB holding 0, 1 or 100 secrets,
// against the peer: Boost.Regex regex_replace with the equivalent pattern and replacement.
#include <Vorn/Log/HidePrivateStringInJson.h>

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>

#include <string>

namespace {

std::string document(size_t size, int secrets)
{
    std::string doc = "[";
    int placed = 0;
    while (doc.size() + 64 < size) {
        if (placed < secrets && doc.size() >= (size / (secrets + 1)) * (placed + 1)) {
            doc += R"({"user":"bob","Password" : "s3cr3t value"},)";
            ++placed;
        } else {
            doc += R"({"name":"sensor","value":12.5,"tags":["a","b"]},)";
        }
    }
    while (placed++ < secrets)
        doc += R"({"pin":"1234"},)";
    doc += "0]";
    return doc;
}

void args(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {1024, 64 * 1024, 1024 * 1024})
        for (int64_t secrets : {0, 1, 100})
            b->Args({size, secrets});
}

void BM_Scanner(benchmark::State& state)
{
    const std::string doc = document(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Vorn::Log::hidePrivateStringInJson(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Scanner)->Apply(args);

void BM_BoostRegexPeer(benchmark::State& state)
{
    static const boost::regex pattern(
        R"((communityRead|communityWrite|pwd|password|pin|pinCard|refreshToken)(\\"|")\s*:\s*\2.*?\2)",
        boost::regex::perl | boost::regex::icase);
    const std::string doc = document(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::regex_replace(doc, pattern, "$1$2:$2****$2"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BoostRegexPeer)->Apply(args);

// One 10 MB value: the scanner's stack stays bounded however long a value is.
void BM_ScannerTenMegabyteValue(benchmark::State& state)
{
    const std::string doc = R"({"password":")" + std::string(10 * 1024 * 1024, 'x') + R"("})";
    for (auto _ : state)
        benchmark::DoNotOptimize(Vorn::Log::hidePrivateStringInJson(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ScannerTenMegabyteValue);

} // namespace

BENCHMARK_MAIN();
