/*
 * Converts a SampleBatch to JSON and back. Each SampleSet becomes an object whose keys are the
 * enum values as decimal text and whose values are integer arrays. Named sets nest those objects
 * under drive, process or pattern names. fromJson parses the text once into a Variant and checks
 * the shape of each top-level member. It also checks every series key against the highest enum
 * value of its series type.
 */
#include <Vorn/System/Resources/SampleBatch.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json.h>

#include <charconv>

namespace Vorn::System::Resources {

namespace {

template <class Key> std::string sampleSetJson(const SampleSet<Key>& set)
{
    std::string out = "{";
    // Keys come out in the unordered_map's own order. A set holding load with [5, -1] is written
    // as {"0":[5,-1]}.
    for (const auto& [key, values] : set) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += std::to_string(static_cast<int32_t>(key));
        out += "\":[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                out += ',';
            out += std::to_string(values[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

template <class Key> std::string namedSetsJson(const std::map<std::string, SampleSet<Key>>& sets)
{
    Json::Object object;
    for (const auto& [name, set] : sets)
        object.addJson(name, sampleSetJson(set));
    return object.toJson();
}

const Variant& requireObject(const Variant& parent, const char* key)
{
    const Variant& value = parent[key];
    if (!value.isMap())
        throw InvalidOperationException(format("Sample batch member is not an object | name=%s", key));
    return value;
}

template <class Key> SampleSet<Key> readSampleSet(const Variant& object, int32_t maxKey)
{
    if (!object.isMap())
        throw InvalidOperationException("Sample set is not an object");
    SampleSet<Key> set;
    for (const auto& member : object) {
        const std::string& name = member.key();
        int32_t number = 0;
        // from_chars must consume the whole name. "1x", " 1" and "+1" throw here, while "-1"
        // parses and is then refused by the range check.
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (name.empty() || error != std::errc() || end != name.data() + name.size())
            throw InvalidOperationException(format("Sample series name is not a number | name=%s", name.c_str()));
        if (number < 0 || number > maxKey)
            throw InvalidOperationException(
                format("Can not cast integer value to enum. Value outside of range. | value=%d", number));
        const Variant& values = member.value();
        if (!values.isVector())
            throw InvalidOperationException(format("Sample series is not an array | name=%s", name.c_str()));
        // Indexing with [] appends to any existing series. Names such as "0" and "00" both parse
        // to 0, and their values land in one series in document order.
        std::vector<int32_t>& series = set[static_cast<Key>(number)];
        for (const auto& value : values)
            series.push_back(static_cast<int>(value.value()));
    }
    return set;
}

template <class Key> std::map<std::string, SampleSet<Key>> readNamedSets(const Variant& object, int32_t maxKey)
{
    std::map<std::string, SampleSet<Key>> sets;
    // Each named member goes through readSampleSet, which throws when the member is not an object.
    for (const auto& member : object)
        sets[member.key()] = readSampleSet<Key>(member.value(), maxKey);
    return sets;
}

} // namespace

std::string SampleBatch::toJson() const
{
    Json::Array times;
    for (const DateTime& time : timestamps)
        times.addJson(Json::encode(time));
    return Json::Object()
        .addJson("timestamps", times.toJson())
        .addJson("cpuSamples", sampleSetJson(cpuSamples))
        .addJson("memorySamples", sampleSetJson(memorySamples))
        .addJson("diskSamples", namedSetsJson(diskSamples))
        .addJson("processSamples", namedSetsJson(processSamples))
        .addJson("processGroupSamples", namedSetsJson(processGroupSamples))
        .toJson();
}

SampleBatch SampleBatch::fromJson(const std::string& json)
{
    // The highest enum value of each series type bounds its keys. Load series accept only 0, and
    // process series accept 0 to 3.
    constexpr int32_t maxLoad = static_cast<int32_t>(LoadSeries::load);
    constexpr int32_t maxProcess = static_cast<int32_t>(ProcessSeries::workingSetMiB);
    const Variant document = Json::parse(json);
    SampleBatch batch;
    const Variant& times = document["timestamps"];
    if (!times.isVector())
        throw InvalidOperationException("Sample batch member is not an array | name=timestamps");
    for (const auto& time : times)
        batch.timestamps.push_back(static_cast<DateTime>(time.value()));
    batch.cpuSamples = readSampleSet<LoadSeries>(requireObject(document, "cpuSamples"), maxLoad);
    batch.memorySamples = readSampleSet<LoadSeries>(requireObject(document, "memorySamples"), maxLoad);
    batch.diskSamples = readNamedSets<LoadSeries>(requireObject(document, "diskSamples"), maxLoad);
    batch.processSamples = readNamedSets<ProcessSeries>(requireObject(document, "processSamples"), maxProcess);
    batch.processGroupSamples = readNamedSets<LoadSeries>(requireObject(document, "processGroupSamples"), maxLoad);
    return batch;
}

} // namespace Vorn::System::Resources
