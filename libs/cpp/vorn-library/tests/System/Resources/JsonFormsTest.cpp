/*
 * Checks the JSON forms of MonitorConfig and SampleBatch: exact text for known values, a round
 * trip back to equal objects, and refusal of malformed input. MonitorConfig needs all five members
 * with the right types. SampleBatch keys each series map by the decimal number of its LoadSeries
 * or ProcessSeries value, and the tests pin the exact message for each kind of bad key or member.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/Resources/MonitorConfig.h>
#include <Vorn/System/Resources/SampleBatch.h>

#include <gtest/gtest.h>

using namespace Vorn::System::Resources;

TEST(ResourceJsonTest, MonitorConfigRoundTripAndRequiredMembers)
{
    MonitorConfig config;
    config.monitorDisks = false;
    config.processes = {"php", "php#1"};
    config.processGroups = {"worker*"};
    const std::string json = config.toJson();
    // Members come in a fixed order, the three flags default to true, and names are written as
    // given, including '#' and '*'.
    EXPECT_EQ(json, "{\"monitorCPU\":true,\"monitorMemory\":true,\"monitorDisks\":false,"
                    "\"processes\":[\"php\",\"php#1\"],\"processGroups\":[\"worker*\"]}");
    EXPECT_EQ(MonitorConfig::fromJson(json), config);
    // Default objects round-trip too.
    EXPECT_EQ(MonitorConfig::fromJson(MonitorConfig{}.toJson()), MonitorConfig{});

    // Each text lacks a member, holds a wrong type, is not an object, or is cut off.
    for (const char* bad : {
             R"({"monitorMemory":true,"monitorDisks":true,"processes":[],"processGroups":[]})",
             R"({"monitorCPU":true,"monitorMemory":true,"monitorDisks":true,"processes":[]})",
             R"({"monitorCPU":true,"monitorMemory":true,"monitorDisks":true,"processes":"php","processGroups":[]})",
             R"({"monitorCPU":true,"monitorMemory":true,"monitorDisks":true,"processes":[1],"processGroups":[]})",
             R"([1,2])",
             R"({"monitorCPU":)",
         }) {
        SCOPED_TRACE(bad);
        // Only some exception is required, since the kind differs by case.
        EXPECT_THROW(MonitorConfig::fromJson(bad), std::exception);
    }
}

TEST(ResourceJsonTest, SampleBatchRoundTripAndSeriesNames)
{
    SampleBatch batch;
    batch.timestamps = {Vorn::DateTime(2024, 3, 7, 9, 5, 1), Vorn::DateTime(2024, 3, 7, 9, 5, 2)};
    // -1 is stored like any other value and must survive the round trip.
    batch.cpuSamples[LoadSeries::load] = {12, -1};
    batch.memorySamples[LoadSeries::load] = {50, 51};
    batch.diskSamples["/"][LoadSeries::load] = {0, 3};
    // A mount path with a space stays a plain map key.
    batch.diskSamples["/mnt/my disk"][LoadSeries::load] = {-1, -1};
    batch.processSamples["php"] = {{ProcessSeries::cpu, {1, 2}},
                                   {ProcessSeries::handles, {10, 11}},
                                   {ProcessSeries::privateBytesMiB, {3, 3}},
                                   {ProcessSeries::workingSetMiB, {7, 8}}};
    // 2147483647 is the largest int32_t, so the top of the range must survive.
    batch.processGroupSamples["php*"][LoadSeries::load] = {0, 2147483647};
    const std::string json = batch.toJson();
    // rfind from 0 tests a prefix: timestamps as "YYYY-MM-DD hh:mm:ss", then series keyed by enum
    // number, with LoadSeries::load written as "0".
    EXPECT_EQ(
        json.rfind("{\"timestamps\":[\"2024-03-07 09:05:01\",\"2024-03-07 09:05:02\"],\"cpuSamples\":{\"0\":[12,-1]}",
                   0),
        0u)
        << json;
    EXPECT_EQ(SampleBatch::fromJson(json), batch);
    EXPECT_EQ(SampleBatch::fromJson(SampleBatch{}.toJson()), SampleBatch{});

    const std::string head = R"({"timestamps":[],"cpuSamples":{},"memorySamples":{},"diskSamples":{},)";
    struct Case {
        std::string json;
        const char* message;
    };
    // Keys 4 and -1 fall outside ProcessSeries and 1 outside LoadSeries, so the range check is per
    // enum; a word, a value past 32 bits or a padded number is not taken as a number at all.
    const Case cases[] = {
        {head + R"("processSamples":{"php":{"4":[1]}},"processGroupSamples":{}})",
         "Can not cast integer value to enum. Value outside of range. | value=4"},
        {head + R"("processSamples":{"php":{"-1":[1]}},"processGroupSamples":{}})",
         "Can not cast integer value to enum. Value outside of range. | value=-1"},
        {R"({"timestamps":[],"cpuSamples":{"1":[1]},"memorySamples":{},"diskSamples":{},"processSamples":{},"processGroupSamples":{}})",
         "Can not cast integer value to enum. Value outside of range. | value=1"},
        {head + R"("processSamples":{"php":{"cpu":[1]}},"processGroupSamples":{}})",
         "Sample series name is not a number | name=cpu"},
        {head + R"("processSamples":{"php":{"4294967296":[1]}},"processGroupSamples":{}})",
         "Sample series name is not a number | name=4294967296"},
        {head + R"("processSamples":{"php":{" 1":[1]}},"processGroupSamples":{}})",
         "Sample series name is not a number | name= 1"},
        {head + R"("processSamples":{"php":{"1":5}},"processGroupSamples":{}})",
         "Sample series is not an array | name=1"},
        {head + R"("processSamples":[],"processGroupSamples":{}})",
         "Sample batch member is not an object | name=processSamples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            SampleBatch::fromJson(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::InvalidOperationException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A missing member is refused too.
    EXPECT_THROW(SampleBatch::fromJson(head + R"("processSamples":{}})"), std::exception);
}
