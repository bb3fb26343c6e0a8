#include <Vorn/DateTime.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/ResourceMonitoring/Proxy.h>
#include <Vorn/VariantIterator.h>

#include <stdexcept>

namespace Vorn::Platform::Proxy::ResourceMonitoring {

namespace {

using Vorn::System::Resources::LoadSeries;
using Vorn::System::Resources::ProcessSeries;
using Vorn::System::Resources::SampleSet;

/// A series name as std::stoi reads it: leading white space, a sign and the digits, the rest
/// ignored. Its errors carry the texts plug-ins written against the host's own reader expect.
int32_t seriesNumber(const std::string& name)
{
    try {
        return std::stoi(name);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

/// One object of series: names are series numbers, values arrays of samples. A series named twice
/// (for example "0" and "0x") keeps the later list.
template <class Key> SampleSet<Key> readSeries(const Variant& object, int32_t maxKey)
{
    SampleSet<Key> set;
    for (const auto& member : object) {
        const int32_t number = seriesNumber(member.key());
        if (number < 0 || number > maxKey)
            throw InvalidOperationException(
                format("Can not cast integer value to enum. Value outside of range. | value=%d", number));
        std::vector<int32_t> samples;
        for (const auto& sample : member.value())
            samples.push_back(static_cast<int32_t>(sample.value()));
        set[static_cast<Key>(number)] = std::move(samples);
    }
    return set;
}

template <class Key> std::map<std::string, SampleSet<Key>> readNamedSeries(const Variant& object, int32_t maxKey)
{
    std::map<std::string, SampleSet<Key>> sets;
    for (const auto& member : object)
        sets[member.key()] = readSeries<Key>(member.value(), maxKey);
    return sets;
}

/// The reply of "nextSampleBatch" as a batch; Variant's own errors (a missing member, a value
/// that is not a collection) pass through unchanged.
Vorn::System::Resources::SampleBatch readSampleBatch(const Variant& reply)
{
    constexpr int32_t maxLoad = static_cast<int32_t>(LoadSeries::load);
    constexpr int32_t maxProcess = static_cast<int32_t>(ProcessSeries::workingSetMiB);
    Vorn::System::Resources::SampleBatch batch;
    for (const auto& time : reply["timestamps"])
        batch.timestamps.push_back(static_cast<DateTime>(time.value()));
    batch.cpuSamples = readSeries<LoadSeries>(reply["cpuSamples"], maxLoad);
    batch.memorySamples = readSeries<LoadSeries>(reply["memorySamples"], maxLoad);
    batch.diskSamples = readNamedSeries<LoadSeries>(reply["diskSamples"], maxLoad);
    batch.processSamples = readNamedSeries<ProcessSeries>(reply["processSamples"], maxProcess);
    batch.processGroupSamples = readNamedSeries<LoadSeries>(reply["processGroupSamples"], maxLoad);
    return batch;
}

} // namespace

Proxy::Proxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference) {}

Proxy::~Proxy() = default;

int Proxy::createMonitor(const Config& config)
{
    return static_cast<int>(
        call("createMonitor", Json::Object()
                                  .add("queue", config.queue)
                                  .add("sampleGatheringPeriod", static_cast<long long>(config.sampleGatheringPeriod))
                                  .addJson("monitorConfig", config.monitorConfig.toJson())
                                  .toJson()));
}

Vorn::System::Resources::SampleBatch Proxy::nextSampleBatch(int monitorId)
{
    return readSampleBatch(call("nextSampleBatch", std::to_string(monitorId)));
}

} // namespace Vorn::Platform::Proxy::ResourceMonitoring
