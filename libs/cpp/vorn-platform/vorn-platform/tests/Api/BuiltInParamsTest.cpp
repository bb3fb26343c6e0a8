// Junk in every parameter of every operation of the host's built-in services, over the RPC API of the
// real host at its shipped settings. The calls are generated from the parameter lists the operations
// declare (the test host prints them at boot), not written per operation: a new operation or parameter
// is covered as it is added, and an operation that reads its parameters itself fails the test.
//
// Each call holds one wrong value where the rest of its parameters are right, and only values the
// parameter's kind refuses are sent: the call must be refused as the caller's mistake
// ("invalidOperation"), naming the parameter, with no C++ text, and the host must go on answering.
// A parameter that declares a bound of its bytes is sent one byte past it, refused as too long
// naming the bound, and the bound itself, which is taken.
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vorn::Variant;

/// One wrong value: its JSON text, and whether a parameter of the given declaration must refuse it.
struct Junk {
    const char* label;
    std::string text;
    std::function<bool(const Variant& param)> refusedBy;
};

std::string kindOf(const Variant& param)
{
    return static_cast<std::string>(param["kind"]);
}

bool isOneOf(const Variant& param, std::initializer_list<const char*> kinds)
{
    const std::string kind = kindOf(param);
    return std::any_of(kinds.begin(), kinds.end(), [&](const char* k) { return kind == k; });
}

/// Beyond the integer or number range the parameter declares.
bool outOfRange(const Variant& param, double value)
{
    if (!isOneOf(param, {"integer", "number"}))
        return false;
    const auto bound = [&](const char* key) {
        const Variant& v = param[key];
        return v.isInteger() ? static_cast<double>(static_cast<int64_t>(v)) : static_cast<double>(v);
    };
    return value < bound("min") || value > bound("max");
}

bool notScalar(const Variant& param)
{
    return isOneOf(param, {"object", "array", "map"});
}

std::vector<Junk> junkKinds()
{
    // A number the reader cannot hold: a text takes it as it was sent, any JSON value cannot keep it.
    const auto unreadable = [](const Variant& p) { return kindOf(p) != "text"; };
    return {
        {"object", R"({"j":1})",
         [](const Variant& p) {
             return !isOneOf(p, {"object", "map", "value"});
         }},
        {"array", "[1]",
         [](const Variant& p) {
             return !isOneOf(p, {"array", "value"});
         }},
        {"text", R"("junk")",
         [](const Variant& p) {
             return !isOneOf(p, {"text", "value"});
         }},
        {"true", "true",
         [](const Variant& p) {
             return isOneOf(p, {"integer", "number"}) || notScalar(p) ||
                    (kindOf(p) == "text" && !static_cast<bool>(p["takesScalars"]));
         }},
        {"null", "null", [](const Variant& p) { return !static_cast<bool>(p["takesNull"]); }},
        {"fraction", "1.5",
         [](const Variant& p) {
             return (kindOf(p) == "integer" && !static_cast<bool>(p["dropsFraction"])) || kindOf(p) == "bool" ||
                    notScalar(p) || outOfRange(p, 1.5);
         }},
        {"1e400", "1e400", unreadable},
        {"1e-400", "1e-400", unreadable},
        {"2^64", "18446744073709551616", unreadable},
        {"2^32+1", "4294967297",
         [](const Variant& p) { return kindOf(p) == "bool" || notScalar(p) || outOfRange(p, 4294967297.0); }},
        {"INT64_MAX", "9223372036854775807",
         [](const Variant& p) {
             return kindOf(p) == "bool" || notScalar(p) ||
                    (kindOf(p) == "integer" && static_cast<int64_t>(p["max"]) < INT64_MAX) ||
                    (kindOf(p) == "number" && outOfRange(p, 9.2e18));
         }},
        {"-1", "-1", [](const Variant& p) { return notScalar(p) || outOfRange(p, -1); }},
        {"NUL", R"("a\u0000b")",
         [](const Variant& p) {
             return kindOf(p) != "value" && !(kindOf(p) == "text" && static_cast<bool>(p["keepsNul"]));
         }},
        {"not UTF-8", "\"a\xff\xfe\"", [](const Variant&) { return true; }},
        {"10,000 deep", std::string(10000, '[') + std::string(10000, ']'), [](const Variant&) { return true; }},
    };
}

/// A value the parameter takes.
std::string rightValue(const Variant& param);

/// The object of a parameter list with every required member right, and the member at `path` (its
/// first step names a member of this list) given `junk`.
std::string objectText(const Variant& list, const std::vector<std::string>& path, const std::string& junk)
{
    // A list of one parameter without a name: the params are that value itself.
    if (list.size() == 1 && static_cast<std::string>(list[0]["name"]).empty())
        return path.empty() ? rightValue(list[0]) : junk;
    std::string text = "{";
    for (const Variant& param : list.vectorContent("list")) {
        const std::string name = static_cast<std::string>(param["name"]);
        const bool target = !path.empty() && path.front() == name;
        if (!target && !static_cast<bool>(param["required"]))
            continue;
        text += (text.size() > 1 ? "," : "") + Vorn::Variant(name).toJson() + ":";
        if (!target) {
            text += rightValue(param);
        } else if (path.size() == 1) {
            text += junk;
        } else {
            const std::vector<std::string> rest(path.begin() + 1, path.end());
            const std::string kind = kindOf(param);
            if (kind == "object") {
                text += objectText(param["members"], rest, junk);
            } else {
                // An array's first element, or a map's member "k": the junk, or an object holding it.
                const std::string inner =
                    rest.size() == 1 ? junk
                                     : objectText(param["members"][0]["members"],
                                                  std::vector<std::string>(rest.begin() + 1, rest.end()), junk);
                text += kind == "array" ? "[" + inner + "]" : "{\"k\":" + inner + "}";
            }
        }
    }
    return text + "}";
}

std::string rightValue(const Variant& param)
{
    const std::string kind = kindOf(param);
    if (kind == "integer")
        return std::to_string(
            std::clamp<int64_t>(1, static_cast<int64_t>(param["min"]), static_cast<int64_t>(param["max"])));
    if (kind == "number")
        return param["min"].toJson();
    if (kind == "bool")
        return "true";
    if (kind == "object")
        return objectText(param["members"], {}, {});
    if (kind == "array")
        return "[]";
    if (kind == "map" || kind == "value")
        return "{}";
    return R"("x")";
}

/// Every parameter of a list, nested ones included, with its path as steps and as errors show it.
struct Target {
    std::vector<std::string> steps;
    std::string shown;
    Variant param;
};

void collectTargets(const Variant& list, std::vector<std::string> steps, const std::string& shown,
                    std::vector<Target>& targets)
{
    for (const Variant& param : list.vectorContent("list")) {
        const std::string name = static_cast<std::string>(param["name"]);
        std::vector<std::string> here = steps;
        here.push_back(name);
        const std::string path = shown.empty() ? (name.empty() ? "params" : name) : shown + "." + name;
        targets.push_back({here, path, param});
        const std::string kind = kindOf(param);
        if (kind == "object") {
            collectTargets(param["members"], here, path, targets);
        } else if (kind == "array" || kind == "map") {
            const Variant& element = param["members"][0];
            std::vector<std::string> inner = here;
            inner.push_back("element");
            const std::string elementPath = path + (kind == "array" ? "[0]" : ".k");
            targets.push_back({inner, elementPath, element});
            if (kindOf(element) == "object")
                collectTargets(element["members"], inner, elementPath, targets);
        }
    }
}

/// Names of the library's own C++ that must never reach a caller.
const std::regex kCppText(R"(Vorn::|std::|operator|basic_string|__int64|Variant:|key not set)");

TEST(BuiltInParamsTest, JunkInEveryParameterOfEveryOperationIsRefusedNamingIt)
{
    Vorn::Test::TempDir temp;
    VornPlatform::Test::RpcHost host(temp.path(), VORN_PLATFORM_TEST_HOST, {}, {}, {"PROBE_LIST_PARAMS=1"});
    ASSERT_TRUE(host.booted()) << host.process().out();

    struct Operation {
        std::string service;
        std::string operation;
        Variant params;
    };
    std::vector<Operation> operations;
    std::istringstream lines(host.process().out());
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "Probe params: ";
        if (line.rfind(prefix, 0) != 0)
            continue;
        const Variant entry = Vorn::Json::parse(line.substr(prefix.size()));
        operations.push_back({static_cast<std::string>(entry["service"]), static_cast<std::string>(entry["operation"]),
                              entry["params"]});
    }
    ASSERT_GE(operations.size(), 50u) << host.process().out();
    std::sort(operations.begin(), operations.end(), [](const Operation& a, const Operation& b) {
        return a.service + "." + a.operation < b.service + "." + b.operation;
    });

    // The calls, one a line, for replaying them against another build of the host.
    std::ofstream dump;
    if (const char* path = std::getenv("VORN_JUNK_CALLS"))
        dump.open(path, std::ios::binary | std::ios::trunc);
    std::map<std::string, int> sentByKind;
    std::set<std::string> bounded;
    int sent = 0;
    int failures = 0;
    const auto fail = [&](const std::string& what) {
        if (++failures <= 40)
            ADD_FAILURE() << what;
    };
    for (const Operation& op : operations) {
        const std::string name = op.service + "." + op.operation;
        if (op.params.isNull()) {
            fail(name + " reads its parameters itself");
            continue;
        }
        std::vector<Target> targets;
        collectTargets(op.params, {}, {}, targets);
        for (const Target& target : targets) {
            if (target.param.contains("maxBytes")) {
                // One byte beyond its bound, and the bound itself: a text's own bytes, any other
                // value's as its JSON text.
                const auto maximum = static_cast<size_t>(static_cast<int64_t>(target.param["maxBytes"]));
                // A text of its own bytes; a JSON string in a value, with its quotes; an array of
                // "x" texts, four bytes each and its brackets one (at the bound its first one empty).
                const std::string kind = kindOf(target.param);
                std::string tooLong;
                std::string atBound;
                if (kind == "text") {
                    tooLong = Variant(std::string(maximum + 1, 'x')).toJson();
                    atBound = Variant(std::string(maximum, 'x')).toJson();
                } else if (kind == "value") {
                    tooLong = Variant(std::string(maximum - 1, 'x')).toJson();
                    atBound = Variant(std::string(maximum - 2, 'x')).toJson();
                } else if (kind == "array" && maximum % 4 == 0) {
                    for (size_t i = 0; i < maximum / 4; ++i)
                        tooLong += (i == 0 ? "[" : ",") + std::string(R"("x")");
                    tooLong += "]";
                    atBound = R"([")" + tooLong.substr(3);
                }
                if (tooLong.empty()) {
                    fail(name + " " + target.shown + ": no too long value of its kind is written here");
                    continue;
                }
                bounded.insert(name + " " + target.shown);
                const auto refusal = [&](const std::string& value) {
                    const std::string reply =
                        host.call(op.service + " " + op.operation + " " + objectText(op.params, target.steps, value));
                    ++sent;
                    Variant envelope;
                    try {
                        envelope = Vorn::Json::parse(reply);
                    } catch (const std::exception&) {
                        fail(name + " " + target.shown + " of " + std::to_string(value.size()) +
                             " bytes: the reply is no JSON: " + reply.substr(0, 300));
                    }
                    return envelope.value("errMsg", "");
                };
                ++sentByKind["too long"];
                const std::string tooLongRefusal = refusal(tooLong);
                if (tooLongRefusal != "Parameter is too long | parameter=" + target.shown + " | bytes=" +
                                          std::to_string(maximum + 1) + " | maximum=" + std::to_string(maximum))
                    fail(name + " " + target.shown + " = too long: " + tooLongRefusal.substr(0, 300));
                // The bound is taken: what the call answers then is not about the value's size.
                ++sentByKind["at the bound"];
                const std::string atBoundRefusal = refusal(atBound);
                if (atBoundRefusal.find("Parameter is too long") != std::string::npos)
                    fail(name + " " + target.shown + " = at the bound: " + atBoundRefusal.substr(0, 300));
            }
            for (const Junk& junk : junkKinds()) {
                if (!junk.refusedBy(target.param))
                    continue;
                const std::string params = objectText(op.params, target.steps, junk.text);
                const std::string call = op.service + " " + op.operation + " " + params;
                if (dump.is_open())
                    dump << call << "\n";
                const std::string reply = host.call(call);
                ASSERT_NE(reply, "(none)") << "no reply to " << call.substr(0, 300) << "\n" << host.process().out();
                ++sent;
                ++sentByKind[junk.label];
                const std::string what = name + " " + target.shown + " = " + junk.label + ": " + reply;
                Variant envelope;
                try {
                    envelope = Vorn::Json::parse(reply);
                } catch (const std::exception& e) {
                    fail(what + " (the reply is no JSON: " + e.what() + ")");
                    continue;
                }
                const std::string errMsg = envelope.value("errMsg", "");
                if (static_cast<int>(envelope["result"]) != 1359 ||
                    envelope.value("errRef", "") != "invalidOperation") {
                    fail(what);
                } else if (std::regex_search(errMsg, kCppText)) {
                    fail(what + " (C++ text)");
                } else if (errMsg.find("Invalid parameters | error=") != 0 &&
                           errMsg.find("parameter=" + target.shown) == std::string::npos) {
                    fail(what + " (the parameter is not named)");
                }
            }
        }
    }
    // What a service keeps beyond the call is bounded where it is declared.
    for (const char* expected :
         {"PlatformEvents.attachEventHandler eventName", "PlatformEvents.attachEventHandler handler.service",
          "PlatformEvents.attachEventHandler handler.operation", "PlatformEvents.attachEventHandler handler.params",
          "Messages.sendCommand callback.service", "Messages.sendCommand callback.operation",
          "Messages.sendCommand callback.params", "Messages.sendCommand command.clientId",
          "Messages.sendCommand command.params", "PlatformLog.addSubsystem name"})
        EXPECT_TRUE(bounded.contains(expected)) << expected << " declares no bound of its bytes";
    std::string counts;
    for (const auto& [label, count] : sentByKind)
        counts += " " + std::string(label) + "=" + std::to_string(count);
    std::printf("Junk calls: %d over %zu operations;%s\n", sent, operations.size(), counts.c_str());
    EXPECT_EQ(failures, 0) << failures << " of " << sent << " calls were not refused as they should be";

    // Still there, and answering.
    EXPECT_EQ(host.call(R"(DataStore getKey {"key":"absent"})"), R"({"result":0,"data":null})");
    const auto result = host.stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

} // namespace
