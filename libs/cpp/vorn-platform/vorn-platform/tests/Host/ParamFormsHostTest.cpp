// Every form a built-in operation's parameter is read in, sent to the real host at its shipped
// settings (the sample plug-in beside it) over the RPC API, and answered as the operation answers it.
//
// The table is written by hand from what each operation reads, not generated from the parameter
// lists the operations declare: a list that refuses a form its reading takes passes any table made
// from the list itself. The forms per reading:
// - a 32-bit integer: the number, and a text holding it ("3");
// - a 64-bit integer (transaction numbers, time limits, delays): the number only; a text is refused;
// - a truth value: true, false, 1, 0, and "true", "false", "1", "0";
// - a text: a text, a number (as its own text), true and false (as "1" and "0"), null (as "").
// Where the effect is cheap to see, the call after looks at it (a key's value, a counter's step).
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// A form of a text and the text it is read as.
struct TextForm {
    std::string json;
    std::string text;
};
const std::vector<TextForm> textForms = {
    {R"("x")", "x"}, {"5", "5"}, {"-7", "-7"}, {"1.5", "1.5"}, {"true", "1"}, {"false", "0"}, {"null", ""},
};

/// The forms of a 32-bit integer: the number and the text holding it.
std::vector<std::string> int32Forms(long long value)
{
    return {std::to_string(value), "\"" + std::to_string(value) + "\""};
}

/// The forms of a truth value.
std::vector<std::string> boolForms(bool value)
{
    return value ? std::vector<std::string>{"true", "1", R"("true")", R"("1")"}
                 : std::vector<std::string>{"false", "0", R"("false")", R"("0")"};
}

/// `text` with every "@" replaced by `value`.
std::string with(std::string text, const std::string& value)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size()))
        text.replace(at, 1, value);
    return text;
}

/// `text` as a JSON string.
std::string quoted(const std::string& text)
{
    return Vorn::Variant(text).toJson();
}

/// One test a service, each with a host of its own: a failure names its service, and they run side by
/// side.
class ParamFormsHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
        // The sample plug-in, as the host ships with it: its queue of one worker, its message topic.
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        fs::create_directories(dir() / "plugins");
        for (const char* file : {"libvorn_plugin_sample.so", "libvorn_plugin_sample.so.sig"})
            fs::copy_file(bin / file, dir() / "plugins" / file);
        ASSERT_TRUE(boot({"plugin_good"}, "[sample]\nhttpPort=0\n").booted());
    }
    void TearDown() override
    {
        if (hostBooted()) {
            std::printf("Forms sent: %d calls\n", m_calls);
            // Still there, and answering.
            EXPECT_EQ(host().call(R"(DataStore getKey {"key":"absent"})"), R"({"result":0,"data":null})");
        }
        HostFixture::TearDown();
    }

    /// The line that has the C++ plug-in make the call as its own, its params exactly as written.
    static std::string asPlugin(const std::string& service, const std::string& operation, const std::string& params)
    {
        return "Good callOwn " + Vorn::Json::Object()
                                     .add("service", service)
                                     .add("operation", operation)
                                     .add("paramsText", params)
                                     .toJson();
    }

    /// Sends the call and checks its reply: `expected` is the whole reply, or with a leading "~" the
    /// beginning of the error's message; empty: any success.
    Vorn::Variant expect(const std::string& call, const std::string& expected = {})
    {
        ++m_calls;
        const std::string reply = host().call(call);
        Vorn::Variant envelope;
        try {
            envelope = Vorn::Json::parse(reply);
        } catch (const std::exception&) {
            ADD_FAILURE() << call << "\n  no JSON reply: " << reply;
            return {};
        }
        if (!expected.empty() && expected.front() == '~') {
            const std::string errMsg = envelope.isMap() ? envelope.value("errMsg", "") : "";
            EXPECT_EQ(errMsg.rfind(expected.substr(1), 0), 0u) << call << "\n  " << reply;
        } else if (!expected.empty()) {
            EXPECT_EQ(reply, expected) << call;
        } else {
            EXPECT_TRUE(envelope.isMap() && envelope.value("result", -1) == 0 && !envelope.contains("errMsg"))
                << call << "\n  " << reply;
        }
        return envelope.isMap() && envelope.contains("data") ? envelope["data"] : Vorn::Variant();
    }

    int m_calls = 0;
};

const std::string okReply = R"({"result":0})";

TEST_F(ParamFormsHostTest, DataStoreTakesEveryFormItReads)
{
    // DataStore: tx with the 64-bit conversion, keys and values with the text conversion, step with
    // the 32-bit one.
    const std::string tx = std::to_string(static_cast<int64_t>(expect("DataStore begin {}")));
    // Deletes go in a transaction rolled back: the empty key (null's text) covers every key.
    const std::string rollback = std::to_string(static_cast<int64_t>(expect("DataStore begin {}")));
    for (const TextForm& form : textForms) {
        SCOPED_TRACE(form.json);
        expect(R"(DataStore setKey {"tx":)" + tx + R"(,"key":"v","value":)" + form.json + "}", okReply);
        expect(R"(DataStore getKey {"key":"v","tx":)" + tx + "}", R"({"result":0,"data":)" + quoted(form.text) + "}");
        expect(R"(DataStore setKeyBatch {"tx":)" + tx + R"(,"keyValuePairs":{"b":)" + form.json + "}}", okReply);
        expect(R"(DataStore getKey {"key":"b","tx":)" + tx + "}", R"({"result":0,"data":)" + quoted(form.text) + "}");
        expect(R"(DataStore setKey {"tx":)" + tx + R"(,"value":"k","key":)" + form.json + "}", okReply);
        expect(R"(DataStore getKey {"tx":)" + tx + R"(,"key":)" + form.json + "}", R"({"result":0,"data":"k"})");
        expect(R"(DataStore getKeySubtree {"tx":)" + tx + R"(,"key":)" + form.json + "}");
        expect(R"(DataStore getKeySubtreeAsTree {"tx":)" + tx + R"(,"key":)" + form.json + "}");
        expect(R"(DataStore deleteKey {"tx":)" + rollback + R"(,"key":)" + form.json + "}", okReply);
        // Each form's text is a key of its own, not yet in the store.
        expect(R"(DataStore incKey {"key":)" + form.json + "}", R"({"result":0,"data":1})");
        expect(R"(DataStore getKey {"tx":null,"key":)" + form.json + "}", R"({"result":0,"data":"1"})");
    }
    expect(R"(DataStore commit {"tx":)" + tx + "}", okReply);
    expect(R"(DataStore getKey {"key":"v"})", R"({"result":0,"data":""})");
    expect(R"(DataStore getKey {"key":"b"})", R"({"result":0,"data":""})");
    expect(R"(DataStore rollback {"tx":)" + rollback + "}", okReply);
    expect(R"(DataStore incKey {"key":"cnt","step":"3"})", R"({"result":0,"data":3})");
    expect(R"(DataStore incKey {"key":"cnt","step":3})", R"({"result":0,"data":6})");
    expect(R"(DataStore incKey {"key":"cnt","step":"-2"})", R"({"result":0,"data":4})");
    expect(R"(DataStore incKey {"key":"cnt","step":null})", R"({"result":0,"data":5})");
    expect(R"(DataStore incKey {"key":"cnt"})", R"({"result":0,"data":6})");
    // The 64-bit conversion takes no text.
    expect(R"(DataStore commit {"tx":")" + tx + R"("})", "~Invalid parameter | parameter=tx");
}

TEST_F(ParamFormsHostTest, MemCacheTakesEveryFormItReads)
{
    // MemCache: key and value with the text conversion (true and null stored as "1" and "").
    for (const TextForm& form : textForms) {
        SCOPED_TRACE(form.json);
        expect(R"(MemCache setKey {"key":"m","value":)" + form.json + "}", okReply);
        expect(R"(MemCache getKey {"key":"m"})", R"({"result":0,"data":)" + quoted(form.text) + "}");
        expect(R"(MemCache setKey {"value":"w","key":)" + form.json + "}", okReply);
        expect(R"(MemCache getKey {"key":)" + quoted(form.text) + "}", R"({"result":0,"data":"w"})");
        expect(R"(MemCache isKeySet {"key":)" + form.json + "}", R"({"result":0,"data":true})");
        expect(R"(MemCache getKey {"key":)" + form.json + "}", R"({"result":0,"data":"w"})");
        expect(R"(MemCache deleteKey {"key":)" + form.json + "}", okReply);
        expect(R"(MemCache isKeySet {"key":)" + quoted(form.text) + "}", R"({"result":0,"data":false})");
    }
}

TEST_F(ParamFormsHostTest, PlatformTakesEveryFormItReads)
{
    // Platform: the interface with the text conversion, throwOnNull with the boolean one.
    for (const TextForm& form : textForms) {
        expect(R"(Platform getServicesByInterface {"interface":)" + form.json + "}", R"({"result":0,"data":[]})");
        expect(R"(Platform getServiceByInterface {"throwOnNull":false,"interface":)" + form.json + "}",
               R"({"result":0,"data":null})");
    }
    for (const std::string& form : boolForms(false))
        expect(R"(Platform getServiceByInterface {"interface":"Nothing","throwOnNull":)" + form + "}",
               R"({"result":0,"data":null})");
    for (const std::string& form : boolForms(true))
        expect(R"(Platform getServiceByInterface {"interface":"Nothing","throwOnNull":)" + form + "}",
               "~Service not found | interface=Nothing");
    expect(R"(Platform getServiceByInterface {"interface":"DataStore","throwOnNull":"false"})",
           R"({"result":0,"data":"DataStore"})");
}

TEST_F(ParamFormsHostTest, PlatformLogTakesEveryFormItReads)
{
    // PlatformLog: the integers with the 32-bit conversion, the texts with the text conversion.
    const std::string record =
        R"({"level":@L,"message":@M,"data":@D,"dataType":@T,"context":@C,"subsystem":@S,"filename":@F,"line":@N})";
    const auto logCall = [&](const std::string& member, const std::string& form) {
        std::string call = record;
        for (const auto& [name, right] : std::vector<std::pair<std::string, std::string>>{{"@L", "1"},
                                                                                          {"@M", R"("m")"},
                                                                                          {"@D", R"("")"},
                                                                                          {"@T", "0"},
                                                                                          {"@C", R"("c")"},
                                                                                          {"@S", "0"},
                                                                                          {"@F", R"("f")"},
                                                                                          {"@N", "1"}})
            call.replace(call.find(name), name.size(), name == member ? form : right);
        return "PlatformLog log " + call;
    };
    for (const char* member : {"@L", "@T", "@S", "@N"})
        for (const std::string& form : int32Forms(1))
            expect(logCall(member, form), okReply);
    for (const char* member : {"@M", "@D", "@C", "@F"})
        for (const TextForm& form : textForms)
            expect(logCall(member, form.json), okReply);
    for (const std::string& form : int32Forms(2002))
        expect(R"(PlatformLog addSubsystem {"name":"Billing","id":)" + form + "}", okReply);
    for (const TextForm& form : textForms)
        expect(R"(PlatformLog addSubsystem {"id":2003,"name":)" + form.json + "}", okReply);
}

TEST_F(ParamFormsHostTest, PlatformEventsTakesEveryFormItReads)
{
    // PlatformEvents: texts with the text conversion, connectionID with the 32-bit one.
    for (const TextForm& form : textForms) {
        for (const std::string& handler :
             {with(R"({"eventName":@,"handler":{"service":"MessagingClient","operation":"testCallback"}})", form.json),
              with(R"({"eventName":"e","handler":{"service":@,"operation":"testCallback"}})", form.json),
              with(R"({"eventName":"e","handler":{"service":"MessagingClient","operation":@}})", form.json)}) {
            const Vorn::Variant attached = expect("PlatformEvents attachEventHandler " + handler);
            const long long id = attached.isMap() ? static_cast<int64_t>(attached["connectionID"]) : 0;
            expect(R"(PlatformEvents detachEventHandler {"connectionID":")" + std::to_string(id) + R"("})", okReply);
        }
        expect(R"(PlatformEvents raiseEvent {"event":{},"eventName":)" + form.json + "}", okReply);
    }
    expect(R"(PlatformEvents detachEventHandler {"connectionID":123456})", okReply);
}

TEST_F(ParamFormsHostTest, HttpServerManagerTakesEveryFormItReads)
{
    // HttpServerManager: port, logSubsystem, security, minProtocol, type and maxConnections with the
    // 32-bit conversion, the flags with the boolean one, the texts with the text conversion.
    const auto startAndStop = [&](const std::string& tcp, const std::string& more = {}) {
        const Vorn::Variant started =
            expect(R"(HttpServerManager startServer {"tcpServer":{"port":0)" + tcp +
                   R"(},"handler":{"service":"SampleWeb","operation":"handle"})" + more + "}");
        const int port = started.isMap() ? static_cast<int>(started["port"]) : 0;
        EXPECT_NE(port, 0);
        // The port as a text, as the 32-bit conversion reads it.
        expect(R"(HttpServerManager stopServer {"port":")" + std::to_string(port) + R"("})", okReply);
    };
    for (const std::string& form : int32Forms(0)) {
        const Vorn::Variant started = expect(R"(HttpServerManager startServer {"tcpServer":{"port":)" + form +
                                             R"(},"handler":{"service":"SampleWeb","operation":"handle"}})");
        expect(R"(HttpServerManager stopServer {"port":)" +
                   std::to_string(started.isMap() ? static_cast<int>(started["port"]) : 0) + "}",
               okReply);
    }
    startAndStop(R"(,"port":null)");
    for (const std::string& form : int32Forms(7))
        startAndStop(R"(,"logSubsystem":)" + form);
    startAndStop(R"(,"security":"0")");
    startAndStop(R"(,"tls":{"minProtocol":"4","certAuthLocation":{"type":"1","value":null}})");
    startAndStop(R"(,"tls":{"certFile":null,"privateKeyFile":false,"pkcs12File":null,"pkcs12Password":5,)"
                 R"("excludedSslCiphers":null})");
    for (const std::string& form : boolForms(true)) {
        startAndStop(R"(,"localhostOnly":)" + form);
        startAndStop(R"(,"tls":{"verifyPeer":)" + form + "}");
    }
    for (const std::string& form : boolForms(false))
        startAndStop(R"(,"localhostOnly":)" + form);
    for (const TextForm& form : textForms)
        startAndStop(R"(,"name":)" + form.json);
    for (const std::string& form : int32Forms(20))
        startAndStop({}, R"(,"maxConnections":)" + form);
    // The handler's names with the text conversion: 5 names no service, answered when a request comes.
    startAndStop({}, R"(,"handler":{"service":5,"operation":true})");
    expect(R"(HttpServerManager stopServer {"port":"0"})", "~HTTP server not found");
    // Time limits with the 64-bit conversion take no text.
    expect(R"(HttpServerManager startServer {"tcpServer":{"port":0,"timeout":"0"},)"
           R"("handler":{"service":"SampleWeb","operation":"handle"}})",
           "~Invalid parameter | parameter=tcpServer.timeout");
    expect(R"(HttpServerManager startServer {"tcpServer":{"port":0},"keepAliveTimeout":"5000",)"
           R"("handler":{"service":"SampleWeb","operation":"handle"}})",
           "~Invalid parameter | parameter=keepAliveTimeout");
}

TEST_F(ParamFormsHostTest, TaskQueueTakesEveryFormItReads)
{
    // TaskQueue: names with the text conversion, maxWorkers, taskID, tag, states and the integers of
    // the options with the 32-bit conversion; delays and back-offs with the 64-bit one.
    for (const TextForm& form : textForms) {
        SCOPED_TRACE(form.json);
        expect(R"(TaskQueue addQueue {"name":)" + form.json + "}", okReply);
        expect(R"(TaskQueue queueExists {"name":)" + form.json + "}", R"({"result":0,"data":{"exists":true}})");
        expect(R"(TaskQueue emptyQueue {"queue":)" + form.json + "}", okReply);
        expect(R"(TaskQueue removeQueue {"name":)" + form.json + "}", okReply);
        expect(R"(TaskQueue queueExists {"name":)" + quoted(form.text) + "}",
               R"({"result":0,"data":{"exists":false}})");
    }
    // One queue may have the full 10,000 workers beside the sample's own queue.
    expect(R"(TaskQueue queueExists {"name":"sample"})", R"({"result":0,"data":{"exists":true}})");
    expect(R"(TaskQueue addQueue {"name":"widest","maxWorkers":10000})", okReply);
    expect(R"(TaskQueue removeQueue {"name":"widest"})", okReply);
    expect(R"(TaskQueue addQueue {"name":"w2","maxWorkers":2})", okReply);
    expect(R"(TaskQueue addQueue {"name":"w2text","maxWorkers":"2"})", okReply);
    expect(R"(TaskQueue addQueue {"name":"wnull","maxWorkers":null})", okReply);
    for (const TextForm& form : textForms)
        expect(R"(TaskQueue removeQueueAsync {"name":)" + form.json + "}", okReply);

    const std::string task = R"({"queue":@Q,"name":@A,"runOperation":{"service":@S,"operation":@O,"params":null},)"
                             R"("finishedOperation":null,"options":{@P},"delay":600000})";
    const auto addTask = [&](const std::string& member, const std::string& form) {
        std::string call = task;
        for (const auto& [name, right] :
             std::vector<std::pair<std::string, std::string>>{{"@Q", R"("w2")"},
                                                              {"@A", R"("t")"},
                                                              {"@S", R"("MessagingClient")"},
                                                              {"@O", R"("testCallback")"},
                                                              {"@P", ""}})
            call.replace(call.find(name), name.size(), name == member ? form : right);
        const Vorn::Variant added = expect("TaskQueue addTask " + call);
        return added.isMap() ? static_cast<int64_t>(added["id"]) : 0;
    };
    std::vector<long long> tasks;
    for (const char* member : {"@A", "@S", "@O"})
        for (const TextForm& form : textForms)
            tasks.push_back(addTask(member, form.json));
    for (const TextForm& form : textForms) {
        tasks.push_back(addTask("@P", R"("reference":)" + form.json));
        tasks.push_back(addTask("@P", R"("logContext":)" + form.json));
    }
    for (const char* option : {"retryCount", "logSubsystem", "uniqueness", "tag"})
        for (const std::string& form : int32Forms(3))
            tasks.push_back(addTask("@P", "\"" + std::string(option) + "\":" + form));
    tasks.push_back(addTask("@P", R"("executionPlan":{"runAt":null})"));
    for (const std::string& form : int32Forms(3))
        expect(R"(TaskQueue getTasksByTag {"tag":)" + form + R"(,"states":"31"})");
    for (const long long id : tasks) {
        const std::string text = "\"" + std::to_string(id) + "\"";
        expect(R"(TaskQueue getTaskRunInfo {"taskID":)" + text + "}",
               R"({"result":0,"data":{"taskID":)" + std::to_string(id) + R"(,"state":1}})");
        expect(R"(TaskQueue cancelTaskAsync {"taskID":)" + text + "}", R"({"result":0,"data":true})");
    }
    expect(R"(TaskQueue cancelTask {"taskID":")" + std::to_string(tasks.front()) + R"("})", okReply);
    // Delays and back-offs with the 64-bit conversion take no text.
    expect(R"(TaskQueue addTask {"queue":"w2","name":"t","runOperation":{"service":"S","operation":"o","params":null},)"
           R"("finishedOperation":null,"options":{},"delay":"5000"})",
           "~Invalid parameter | parameter=delay");
    expect(R"(TaskQueue addTask {"queue":"w2","name":"t","runOperation":{"service":"S","operation":"o","params":null},)"
           R"("finishedOperation":null,"options":{"retryMinBackoff":"1000"}})",
           "~Invalid parameter | parameter=options.retryMinBackoff");
}

TEST_F(ParamFormsHostTest, ResourceMonitorTakesEveryFormItReads)
{
    // ResourceMonitor: the queue and the process names with the text conversion, the period with the
    // 32-bit one and no upper bound, the flags with the boolean conversion.
    const std::string monitor = R"({"queue":"platform/services","sampleGatheringPeriod":@P,"monitorConfig":)"
                                R"({"monitorCPU":@C,"monitorMemory":false,"monitorDisks":false,)"
                                R"("processes":[@N],"processGroups":[]}})";
    const auto createMonitor = [&](const std::string& period, const std::string& cpu, const std::string& name) {
        std::string call = monitor;
        call.replace(call.find("@P"), 2, period);
        call.replace(call.find("@C"), 2, cpu);
        call.replace(call.find("@N"), 2, name);
        // As a plug-in of the host: more monitors than an API client may hold.
        const Vorn::Variant id = expect(asPlugin("ResourceMonitor", "createMonitor", call));
        EXPECT_TRUE(id.isInteger()) << call;
    };
    for (const std::string& form : int32Forms(172800))
        createMonitor(form, "true", R"("VornPlatform")");
    for (const std::string& form : int32Forms(5))
        createMonitor(form, "false", R"("VornPlatform")");
    for (const std::string& form : boolForms(true))
        createMonitor("3600", form, R"("VornPlatform")");
    for (const std::string& form : boolForms(false))
        createMonitor("3600", form, R"("VornPlatform")");
    for (const TextForm& form : textForms)
        if (form.json != "null")
            createMonitor("3600", "false", form.json);
    // null reads as the empty text, which names no process: refused as the empty name is, naming its place.
    std::string noName = monitor;
    noName.replace(noName.find("@P"), 2, "3600");
    noName.replace(noName.find("@C"), 2, "false");
    std::string nullName = noName;
    noName.replace(noName.find("@N"), 2, R"("")");
    nullName.replace(nullName.find("@N"), 2, "null");
    const std::string emptyNameReply = host().call("ResourceMonitor createMonitor " + noName);
    EXPECT_NE(emptyNameReply.find(R"("errMsg":"Invalid parameter | parameter=monitorConfig.processes[0] | )"
                                  R"(expected=a process name, not empty | got=\"\"","errRef":"invalidOperation")"),
              std::string::npos)
        << emptyNameReply;
    expect("ResourceMonitor createMonitor " + nullName, emptyNameReply);
    expect(R"(ResourceMonitor createMonitor {"queue":5,"sampleGatheringPeriod":5,"monitorConfig":{"monitorCPU":true,)"
           R"("monitorMemory":true,"monitorDisks":true,"processes":[],"processGroups":[]}})",
           "~Task queue not found");
    // A period of 0 would sample without a pause: the one bound kept.
    std::string hot = monitor;
    hot.replace(hot.find("@P"), 2, "0");
    hot.replace(hot.find("@C"), 2, "true");
    hot.replace(hot.find("@N"), 2, R"("VornPlatform")");
    expect("ResourceMonitor createMonitor " + hot, "~Invalid parameter | parameter=sampleGatheringPeriod");
}

TEST_F(ParamFormsHostTest, PluginsTakesEveryFormItReads)
{
    // Plugins: the name with the text conversion; no plug-in has the names the other forms give.
    const Vorn::Variant samplePath = expect(R"(Plugins pluginPath "Sample")");
    EXPECT_TRUE(samplePath.isString()) << samplePath.toJson();
    for (const TextForm& form : textForms)
        if (form.text != "x")
            expect("Plugins pluginPath " + form.json, R"({"result":0,"data":null})");
}

TEST_F(ParamFormsHostTest, MessagesTakesEveryFormItReads)
{
    // Messages: texts with the text conversion; the topic 5 and the client 1 are unknown, and are
    // answered so.
    expect(R"(Messages send {"topic":"sample.ticks","params":null})", okReply);
    expect(R"(Messages send {"topic":5})", "~Unknown topic '5'");
    expect(R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":true,"params":null,)"
           R"("keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":5,"operation":null,"params":null}})",
           "~Can not send command. | error=Unknown client '1'");
}

TEST_F(ParamFormsHostTest, MessagingClientTakesEveryFormItReads)
{
    // MessagingClient: texts with the text conversion.
    const std::string subscription = R"({"url":"ws://127.0.0.1:9/","topic":@,"filter":[],)"
                                     R"("callback":{"service":"MessagingClient","operation":"testCallback"}})";
    for (const TextForm& form : textForms) {
        expect("MessagingClient subscribe " + with(subscription, form.json), okReply);
        expect("MessagingClient unsubscribe " + with(subscription, form.json), okReply);
    }
    expect(R"(MessagingClient subscribe {"url":"ws://127.0.0.1:9/","topic":"t","filter":[],)"
           R"("callback":{"service":5,"operation":true}})",
           okReply);
    expect(R"(MessagingClient unsubscribe {"url":"ws://127.0.0.1:9/","topic":"t","filter":[],)"
           R"("callback":{"service":5,"operation":true}})",
           okReply);
    expect(R"(MessagingClient hello {"url":"ws://127.0.0.1:9/","clientId":5,"clientVersion":1.5,"clientName":null,)"
           R"("supportedCommands":[true,7],"additionalInfo":null})",
           okReply);
}

} // namespace
