/*
 * Tests how TaskOptions, its ExecutionPlan, TaskRun and TaskAddResult turn into JSON and are read
 * back. TaskOptions has two writers: toJson writes every member, and toCompactJson writes only the
 * members that differ from a default-built TaskOptions. fromDto reads either form back and fills
 * any missing key with its default. The field lists from support/FieldList.h name each member
 * once, so the last tests can walk every member and check that the hand-written JSON paths cover
 * all of them.
 */
#include "support/FieldList.h"
#include "support/TaskOptionsCases.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Tasks/RunContext.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskOptions.h>
#include <Vorn/Tasks/TaskRun.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <climits>
#include <functional>

using namespace std::chrono_literals;
using Vorn::Tasks::TaskOptions;

namespace {

// The full JSON of a default-built TaskOptions, key order included; the tests compare whole
// strings against it, so any change to a default or to the key order must change this text.
const char* const DefaultJson =
    R"({"retryCount":0,"retryMinBackoff":5000,"retryMaxBackoff":30000,"reference":"","logContext":"",)"
    R"("logSubsystem":0,"uniqueness":1,"tag":0,"executionPlan":{"delay":null,"repeatAfter":null,"runAt":null}})";

// Parses the text into a Variant and builds options from it, the same way a stored DTO is read.
TaskOptions fromJson(const char* json)
{
    return TaskOptions::fromDto(Vorn::Json::parse(json));
}

} // namespace

TEST(TaskOptionsTest, DefaultsSerialiseExactlyAndRoundTrip)
{
    EXPECT_EQ(TaskOptions().toJson(), DefaultJson);
    EXPECT_EQ(fromJson(DefaultJson).toJson(), DefaultJson);
    // An empty object reads back as all defaults, so fromDto needs no key to be present.
    EXPECT_EQ(fromJson("{}").toJson(), DefaultJson);

    TaskOptions custom;
    custom.retryCount = 3;
    custom.retryMinBackoff = 100ms;
    custom.reference = "ref \"quoted\"";
    custom.logContext = "ctx";
    custom.setTag(7).setLogSubsystem(4).setUniqueness(Vorn::Tasks::UniqueWaitingOrRunning);
    custom.setRunAt(Vorn::Time(7, 30, 0), 250ms);
    const std::string json = custom.toJson();
    EXPECT_EQ(fromJson(json.c_str()).toJson(), json);
    // Only the plan is searched for, because the full text also holds the escaped quotes of the
    // reference.
    EXPECT_NE(json.find(R"("executionPlan":{"delay":250,"repeatAfter":null,"runAt":"07:30:00"})"), std::string::npos);
}

TEST(TaskOptionsTest, TheCompactFormHoldsOnlyWhatDiffersAndReadsBackTheSame)
{
    // Default options differ in nothing, so their compact form is an empty object.
    EXPECT_EQ(TaskOptions().toCompactJson(), "{}");
    struct Case {
        const char* what;
        std::function<void(TaskOptions&)> change;
        const char* compact;
    };
    // Each case changes one group of members and gives the exact compact text expected; every case
    // must also read back to the same full JSON.
    const Case cases[] = {
        {"retries", [](TaskOptions& o) { o.retryIndefinitely().retryMinBackoff = 0ms; },
         R"({"retryCount":-1,"retryMinBackoff":0})"},
        {"long back-off", [](TaskOptions& o) { o.retryMaxBackoff = std::chrono::milliseconds(1LL << 40); },
         R"({"retryMaxBackoff":1099511627776})"},
        {"names",
         [](TaskOptions& o) {
             // The quotes in the reference are escaped in both forms, and reading the text back
             // restores them.
             o.reference = "ref \"quoted\"";
             o.logContext = "ctx";
         },
         R"({"reference":"ref \"quoted\"","logContext":"ctx"})"},
        {"numbers",
         [](TaskOptions& o) { o.setTag(-7).setLogSubsystem(4).setUniqueness(Vorn::Tasks::UniqueWaitingOrRunning); },
         R"({"logSubsystem":4,"uniqueness":2,"tag":-7})"},
        {"delay of 0", [](TaskOptions& o) { o.setDelay(0ms); }, R"({"executionPlan":{"delay":0}})"},
        {"repeat", [](TaskOptions& o) { o.setRepeatAfter(60000ms, std::nullopt); },
         R"({"executionPlan":{"repeatAfter":60000}})"},
        {"daily", [](TaskOptions& o) { o.setRunAt(Vorn::Time(7, 30, 0), 250ms); },
         R"({"executionPlan":{"delay":250,"runAt":"07:30:00"}})"},
    };
    // Each case starts from fresh defaults, so a change from one case cannot leak into the next.
    for (const Case& c : cases) {
        TaskOptions options;
        c.change(options);
        EXPECT_EQ(options.toCompactJson(), c.compact) << c.what;
        // The compact text read back must equal the options' full JSON, which proves the omitted
        // keys all fall back to their defaults.
        EXPECT_EQ(fromJson(options.toCompactJson().c_str()).toJson(), options.toJson()) << c.what;
    }
}

// The plan setters do not merge. For example, setDelay(5ms) after setRepeatAfter(60000ms, 0ms)
// leaves repeatAfter null instead of keeping 60000.
TEST(TaskOptionsTest, PlanSettersReplaceTheWholePlan)
{
    TaskOptions options;
    options.setRepeatAfter(60000ms, 0ms);
    EXPECT_NE(options.toJson().find(R"({"delay":0,"repeatAfter":60000,"runAt":null})"), std::string::npos);
    options.setDelay(5ms);
    EXPECT_NE(options.toJson().find(R"({"delay":5,"repeatAfter":null,"runAt":null})"), std::string::npos);
    // retryIndefinitely returns the options it changed, so calls can be chained, and it stores -1
    // as the retry count.
    EXPECT_EQ(options.retryIndefinitely().retryCount, -1);
}

TEST(TaskOptionsTest, FromDtoReadsAndConverts)
{
    // A numeric string is accepted for retryCount, whereas the same kind of string for
    // retryMinBackoff is refused in the next test.
    EXPECT_EQ(fromJson(R"({"retryCount":"3"})").retryCount, 3);
    // A null tag reads as 0, the default.
    EXPECT_EQ(fromJson(R"({"tag":null,"reference":"r"})").tag, 0);
    // A number given for a text member is turned into its decimal text.
    EXPECT_EQ(fromJson(R"({"reference":12})").reference, "12");
    // A long back-off keeps all its bits.
    EXPECT_EQ(fromJson(R"({"retryMaxBackoff":3000000000})").retryMaxBackoff.count(), 3000000000LL);

    // A plan that gives only runAt leaves delay and repeatAfter empty, and a runAt without seconds
    // is read as 00 seconds.
    const TaskOptions runAt = fromJson(R"({"executionPlan":{"runAt":"07:30"}})");
    ASSERT_TRUE(runAt.executionPlan.runAt.has_value());
    EXPECT_EQ(runAt.executionPlan.runAt->format(true), "07:30:00");
    EXPECT_FALSE(runAt.executionPlan.delay);
    EXPECT_FALSE(runAt.executionPlan.repeatAfter);

    // An empty plan object leaves all three plan members empty; the test after this one shows that
    // a null plan is refused instead.
    const TaskOptions empty = fromJson(R"({"executionPlan":{}})");
    EXPECT_FALSE(empty.executionPlan.runAt || empty.executionPlan.delay || empty.executionPlan.repeatAfter);
    const TaskOptions both = fromJson(R"({"executionPlan":{"delay":10,"repeatAfter":20}})");
    EXPECT_EQ(both.executionPlan.delay->count(), 10);
    EXPECT_EQ(both.executionPlan.repeatAfter->count(), 20);
}

TEST(TaskOptionsTest, FromDtoRefusesBadValues)
{
    struct Case {
        const char* json;
        const char* operation;
    };
    // Each bad value must throw VariantInvalidOperationException, and the message must name the
    // Variant operation that refused it. Text given as a back-off, a fraction given as an integer,
    // a null plan and a top-level array are all refused.
    for (const Case& c : {Case{R"({"retryMinBackoff":"5"})", "Vorn::Variant::operator __int64"},
                          Case{R"({"retryMaxBackoff":1.5})", "Vorn::Variant::operator __int64"},
                          Case{R"({"tag":1.5})", "Vorn::Variant::operator int"},
                          Case{R"({"executionPlan":null})", "Vorn::Variant::contains"},
                          Case{R"({"executionPlan":{"delay":"1"}})", "Vorn::Variant::operator __int64"},
                          Case{R"({"executionPlan":{"runAt":5}})", "Vorn::Variant::operator class Vorn::Time"},
                          Case{R"([1,2])", "Vorn::Variant::contains"}}) {
        SCOPED_TRACE(c.json);
        // Any return from fromJson counts as a failure, and the catch below takes only the
        // expected exception type.
        try {
            fromJson(c.json);
            ADD_FAILURE() << "must throw";
        } catch (const Vorn::VariantInvalidOperationException& e) {
            EXPECT_NE(std::string(e.what()).find(c.operation), std::string::npos) << e.what();
        }
    }
    // A time of day is read as the Time type reads one; a text that names no time is refused
    // instead of meaning midnight.
    for (const char* text :
         {"25:00", "24:00", "12:60", "12:00:60", "soon", "", "  ", "12:00:00:00", "12:00:", "12::30", "\uff11\uff12:00",
          "99999999999:00", "12abc", "0x1f", "1e308", "0:0:0x", "+7:30", "7\t30"}) {
        // Each bad runAt text must raise ArgumentException, whose message gives the accepted range
        // and echoes the text exactly as it was given.
        SCOPED_TRACE(text);
        try {
            // The text is put into the JSON unescaped, so the cases here hold no quote characters.
            fromJson((std::string(R"({"executionPlan":{"runAt":")") + text + "\"}}").c_str());
            ADD_FAILURE() << "must throw";
        } catch (const Vorn::ArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "expected hours 0-23, minutes and seconds 0-59 such as 07:30 | runAt=" + std::string(text)),
                      std::string::npos)
                << e.what();
        }
    }
    // Colon, dot, comma, dash and space all separate the parts, surrounding blanks are dropped,
    // and a missing minute or second reads as zero. For example, " 7:5 " is shown as 07:05:00.
    for (const auto& [text, shown] : {std::pair{"00:00", "00:00:00"},
                                      {"23:59:59", "23:59:59"},
                                      {"7:30", "07:30:00"},
                                      {"07.30", "07:30:00"},
                                      {"7,30,15", "07:30:15"},
                                      {"07-30", "07:30:00"},
                                      {"7 30", "07:30:00"},
                                      {" 7:5 ", "07:05:00"},
                                      {"\\t23.59.59\\n", "23:59:59"},
                                      {"12", "12:00:00"}}) {
        SCOPED_TRACE(text);
        // In the tab case the doubled backslash puts a JSON escape into the text, so the parser
        // hands a real tab and a real newline to the time reader.
        const TaskOptions read = fromJson((std::string(R"({"executionPlan":{"runAt":")") + text + "\"}}").c_str());
        ASSERT_TRUE(read.executionPlan.runAt.has_value());
        EXPECT_EQ(read.executionPlan.runAt->format(true), shown);
    }
}

TEST(TaskRunTest, DurationAndJson)
{
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "job", [](Vorn::Tasks::RunContext&) { return true; }, nullptr);
    // A fixed start, given in milliseconds since the epoch, so that runAt, started and finished
    // appear as known numbers in the JSON below.
    const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
    Vorn::Tasks::TaskRun run(task, start, {});
    // The test sets the run's members directly instead of running the task, so that duration and
    // toJson see exactly these times.
    run.m_started = start;
    run.m_finished = start + 1500ms;
    run.m_state = Vorn::Tasks::TaskRun::Running;
    // While the run is Running its duration is 0, even though both times are set; once its state
    // is Failed, the duration is finished minus started, 1500 ms.
    EXPECT_EQ(run.duration().count(), 0);
    run.m_state = Vorn::Tasks::TaskRun::Failed;
    EXPECT_EQ(run.duration().count(), 1500);
    // A task that never reached a queue has no "queue" key.
    EXPECT_EQ(run.toJson(), R"({"task":{"id":0,"name":"job","retried":0,"options":{"logContext":"","reference":"",)"
                            R"("tag":0}},"state":16,"runAt":1700000000000,"started":1700000000000,)"
                            R"("finished":1700000001500})");
    // TaskAddResult writes its id and whether an existing task was found.
    EXPECT_EQ(Vorn::Tasks::TaskAddResult(4, true).toJson(), R"({"id":4,"existingTask":true})");
}

// The JSON of the task path written by hand beside its serializer: each list of members names
// every member of its struct, and each hand-written form carries every listed member as the
// serializer does.
TEST(TaskJsonPathsTest, FieldListsNameEveryMember)
{
    // Each check fails if a member of the struct is left out of its field list.
    EXPECT_TRUE(Vorn::Test::listsEveryMember<TaskOptions>());
    EXPECT_TRUE(Vorn::Test::listsEveryMember<Vorn::Tasks::ExecutionPlan>());
    EXPECT_TRUE(Vorn::Test::listsEveryMember<Vorn::Tasks::TaskAddResult>());
    EXPECT_TRUE(Vorn::Test::listsEveryMember<Vorn::Tasks::FinishContext>());
    EXPECT_TRUE(Vorn::Test::listsEveryMember<Vorn::Platform::Operation>());
}

TEST(TaskJsonPathsTest, TheCompactFormCarriesEveryMemberAsTheFullFormDoes)
{
    // The helper gives one set of options per changed member, labelled with that member's name,
    // and one labelled "all".
    for (const auto& [name, options] : Vorn::Test::eachTaskOptionChanged()) {
        const std::string changed = name; // a lambda takes no structured binding in clang 14
        SCOPED_TRACE(changed);
        const Vorn::Variant full = Vorn::Json::parse(options.toJson());
        const Vorn::Variant compact = Vorn::Json::parse(options.toCompactJson());
        // The full form writes every member; the compact one each that differs, with the same value.
        Vorn::Test::forEachField<TaskOptions>(
            [&](const auto& field) { ASSERT_TRUE(full.contains(field.key)) << field.key; });
        Vorn::Test::forEachField<Vorn::Tasks::ExecutionPlan>(
            [&](const auto& field) { ASSERT_TRUE(full["executionPlan"].contains(field.key)) << field.key; });
        // The "all" case names no single member, so only the per-member cases run the comparison
        // between the two forms.
        if (changed != "all") {
            // A name such as "executionPlan.delay" points into the nested plan: the text before
            // the dot is the outer key and the text after it the inner key.
            const size_t dot = changed.find('.');
            // Gives the member's JSON text in one form, or "(missing)" when the key is absent; a
            // missing key in the compact form therefore fails the comparison against the full
            // form.
            const auto member = [&](const Vorn::Variant& form) -> std::string {
                const std::string outer = changed.substr(0, dot);
                if (!form.contains(outer)) {
                    return "(missing)";
                }
                if (dot == std::string::npos) {
                    return form[outer].toJson();
                }
                return form[outer].contains(changed.substr(dot + 1)) ? form[outer][changed.substr(dot + 1)].toJson()
                                                                     : "(missing)";
            };
            EXPECT_EQ(member(compact), member(full));
        }
        // Both read back as the same options, member by member.
        EXPECT_EQ(Vorn::Test::differingTaskOptions(TaskOptions::fromDto(compact), options), "");
        EXPECT_EQ(Vorn::Test::differingTaskOptions(TaskOptions::fromDto(full), options), "");
    }
}

TEST(TaskJsonPathsTest, TheAddResultsTextIsTheObjectWritersOverEveryMember)
{
    // The cases include id 0 and both ends of the 32-bit range, so that each id is written in full
    // as a plain integer.
    for (const Vorn::Tasks::TaskAddResult& result :
         {Vorn::Tasks::TaskAddResult(0, false), Vorn::Tasks::TaskAddResult(14, true),
          Vorn::Tasks::TaskAddResult(INT32_MAX, false), Vorn::Tasks::TaskAddResult(INT32_MIN, true)}) {
        Vorn::Json::Object written;
        Vorn::Test::forEachField<Vorn::Tasks::TaskAddResult>(
            [&](const auto& field) { written.add(field.key, result.*field.member); });
        EXPECT_EQ(result.toJson(), written.toJson());
    }
}
