#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/KeptCall.h>
#include <Vorn/Platform/ParamBytes.h>

#include "support/RecordingCaller.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <string>
#include <vector>

using Vorn::Platform::Budget;
using Vorn::Platform::Caller;
using Vorn::Platform::CallerScope;

namespace {

const Vorn::Platform::Operation where{"Things", "open", ""};

std::shared_ptr<Budget> things(size_t count, size_t bytes = 0)
{
    return Budget::create({"things are open", "close frees one", "things", count, bytes});
}

/// "errRef: message" of what take() threw, or "taken".
std::string refusalOf(const std::function<void()>& take)
{
    try {
        take();
    } catch (const Vorn::Platform::InvalidOperationException& e) {
        return e.errorRef() + ": " + e.what();
    }
    return "taken";
}

TEST(BudgetTest, OneClientHoldsAQuarterAndClientsHalfLeavingTheRestToTheHost)
{
    auto budget = things(8);
    const Caller hostile = Caller::newApiClient();
    const Caller other = Caller::newApiClient();
    std::vector<Budget::Share> shares;
    shares.push_back(budget->takeFor(hostile, where));
    shares.push_back(budget->takeFor(hostile, where));
    EXPECT_EQ(refusalOf([&] { budget->takeFor(hostile, where); }),
              "invalidOperation: Too many things are open: close frees one | things=2 | maximum=2 | "
              "holder=this API client");
    shares.push_back(budget->takeFor(other, where, 2));
    EXPECT_EQ(
        refusalOf([&] { budget->takeFor(Caller::newApiClient(), where); }),
        "invalidOperation: Too many things are open: close frees one | things=4 | maximum=4 | holder=API clients");
    // Plug-ins and the host's workers take the rest, then the whole is refused as one.
    shares.push_back(budget->takeFor(Caller::hostWorker(), where, 2));
    shares.push_back(budget->takeFor(Caller::inProcess(), where, 2));
    EXPECT_EQ(refusalOf([&] { budget->takeFor(Caller::inProcess(), where, 1, 0, "idleLimitMs=5"); }),
              "invalidOperation: Too many things are open: close frees one | things=8 | maximum=8 | idleLimitMs=5");
    EXPECT_EQ(budget->held(), 8u);
    EXPECT_EQ(budget->heldBy(hostile), 2u);
    // A share is the caller's wherever its guard ends: the hostile client's place comes back to it.
    shares.erase(shares.begin());
    EXPECT_EQ(budget->heldBy(hostile), 1u);
    shares.clear();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(budget->heldBy(other), 0u);
}

TEST(BudgetTest, BytesAreBoundedInTheSameParts)
{
    auto budget = things(0, 100);
    const Caller client = Caller::newApiClient();
    Budget::Share share = budget->takeFor(client, where, 1, 20);
    EXPECT_EQ(refusalOf([&] { share.addBytes(6, where); }),
              "invalidOperation: Too many things are open: close frees one | bytes=20 | asked=6 | maximum=25 | "
              "holder=this API client");
    share.addBytes(5, where);
    EXPECT_EQ(share.bytes(), 25u);
    // A share kept level with what its owner keeps: a shrink gives the rest back, a growth past the
    // part is refused and leaves it as it was.
    share.holdBytes(10, where);
    EXPECT_EQ(budget->heldBytesBy(client), 10u);
    EXPECT_EQ(refusalOf([&] { share.holdBytes(26, where); }),
              "invalidOperation: Too many things are open: close frees one | bytes=10 | asked=16 | maximum=25 | "
              "holder=this API client");
    EXPECT_EQ(share.bytes(), 10u);
    share.holdBytes(25, where);
    EXPECT_EQ(budget->heldBytesBy(client), 25u);
    Budget::Share big = budget->takeFor(Caller::inProcess(), where, 1, 75);
    EXPECT_EQ(refusalOf([&] { budget->takeFor(Caller::inProcess(), where, 1, 1); }),
              "invalidOperation: Too many things are open: close frees one | bytes=100 | asked=1 | maximum=100");
    Budget::Share moved = std::move(share);
    EXPECT_EQ(budget->heldBytes(), 100u);
    moved.release();
    EXPECT_EQ(budget->heldBytes(), 75u);
}

TEST(BudgetTest, SeveralCallersBytesChangeAsOneOrNotAtAll)
{
    auto budget = things(0, 100);
    const Caller a = Caller::newApiClient();
    const Caller b = Caller::newApiClient();
    budget->changeBytes({{a, 20}, {b, 5}, {Caller::inProcess(), 30}}, a, where);
    EXPECT_EQ(budget->heldBytes(), 55u);
    // What one gives back makes room for what another takes in the same change; a growth beyond any
    // part refuses all of it, naming the part, for the caller asking or another.
    budget->changeBytes({{a, -20}, {b, 20}}, a, where);
    EXPECT_EQ(budget->heldBytesBy(a), 0u);
    EXPECT_EQ(budget->heldBytesBy(b), 25u);
    EXPECT_EQ(refusalOf([&] {
                  budget->changeBytes({{a, 10}, {b, 1}}, a, where);
              }),
              "invalidOperation: Too many things are open: close frees one | bytes=25 | asked=1 | maximum=25 | "
              "holder=another API client");
    EXPECT_EQ(refusalOf([&] {
                  budget->changeBytes({{b, 3}, {b, -2}}, b, where);
              }),
              "invalidOperation: Too many things are open: close frees one | bytes=25 | asked=1 | maximum=25 | "
              "holder=this API client");
    EXPECT_EQ(refusalOf([&] {
                  budget->changeBytes({{a, 25}, {Caller::newApiClient(), 1}}, a, where);
              }),
              "invalidOperation: Too many things are open: close frees one | bytes=25 | asked=26 | maximum=50 | "
              "holder=API clients");
    EXPECT_EQ(refusalOf([&] {
                  budget->changeBytes({{Caller::hostWorker(), 46}}, a, where);
              }),
              "invalidOperation: Too many things are open: close frees one | bytes=55 | asked=46 | maximum=100");
    EXPECT_EQ(budget->heldBytes(), 55u);
    EXPECT_EQ(budget->heldBytesBy(a), 0u);
    // The host takes the rest; a client that gives back still may.
    budget->changeBytes({{Caller::hostWorker(), 45}}, a, where);
    budget->changeBytes({{b, -25}, {Caller::inProcess(), -30}}, b, where);
    EXPECT_EQ(budget->heldBytes(), 45u);
    EXPECT_EQ(budget->heldBytesBy(b), 0u);
}

TEST(BudgetTest, ARefusalCarriesTheOperationItWasStampedWith)
{
    // The checks take the operation's texts as views and copy them into the refusal only: each must
    // reach it whole, from a temporary text as from an Operation. The host fills the whole budget.
    CallerScope host(Caller::inProcess());
    auto budget = things(1, 10);
    Budget::Share share = budget->take(where, 1, 10);
    const std::string service = std::string("Tempo") + "rary";
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { budget->take(where); }, R"("service":"Things","operation":"open")"},
        {[&] {
             share.addBytes(1, {service, std::string("add") + "Bytes"});
         },
         R"("service":"Temporary","operation":"addBytes")"},
        {[&] {
             budget->changeBytes({{Caller::inProcess(), 1}}, Caller::inProcess(), {"Store", "commit", "{}"});
         },
         R"("service":"Store","operation":"commit")"},
        {[&] {
             Vorn::Platform::requireAtMostBytes("key", 5, 4, {service, "setKey"});
         },
         R"("service":"Temporary","operation":"setKey")"},
    };
    for (const auto& [refused, stamped] : refusals) {
        SCOPED_TRACE(stamped);
        try {
            refused();
            ADD_FAILURE() << "not refused";
        } catch (const Vorn::Platform::InvalidOperationException& e) {
            EXPECT_NE(e.toJson().find(stamped), std::string::npos) << e.toJson();
        }
    }
}

TEST(BudgetTest, TheThreadsCallerIsTheScopesTillItEnds)
{
    auto budget = things(4);
    const Caller client = Caller::newApiClient();
    {
        CallerScope scope(client);
        EXPECT_EQ(Caller::current(), client);
        Budget::Share share = budget->take(where);
        EXPECT_EQ(budget->heldBy(client), 1u);
    }
    EXPECT_EQ(Caller::current(), Caller::unknown());
    // Small bounds round the parts up: a bound of 1 is not closed to clients.
    auto one = things(1);
    Budget::Share share = one->takeFor(client, where);
    EXPECT_EQ(one->heldBy(client), 1u);
}

TEST(BudgetTest, AKeptCallRunsAsItsOwnerOnAnyThreadAndNobodyInParticularIsOneClient)
{
    // A quarter of 8 each, half of it the clients'.
    auto budget = things(8);
    const Caller owner = Caller::newApiClient();
    Vorn::Platform::Test::RecordingCaller caller;
    std::vector<Budget::Share> shares;
    caller.answer([&](const std::string&, const Vorn::Variant&) {
        shares.push_back(budget->take(where));
        return Vorn::Variant();
    });
    const Vorn::Platform::KeptCall kept("Things", "open", owner);
    // Made on a thread of its own, set up by nobody: the call is the owner's, and only the call.
    std::thread([&] {
        EXPECT_EQ(Caller::current(), Caller::unknown());
        kept.call(caller, "{}");
        kept.call(caller, "{}");
        EXPECT_EQ(refusalOf([&] { kept.call(caller, "{}"); }),
                  "invalidOperation: Too many things are open: close frees one | things=2 | maximum=2 | "
                  "holder=this API client");
        EXPECT_EQ(kept.run([] { return Caller::current(); }), owner);
        EXPECT_EQ(Caller::current(), Caller::unknown());
    }).join();
    EXPECT_EQ(budget->heldBy(owner), 2u);
    EXPECT_EQ(caller.calls(), std::vector<std::string>(3, "Things.open {}"));

    shares.clear();

    // A call nobody named, on a thread nothing told whom it calls as, is one client of its own: a
    // quarter, within the clients' half.
    std::thread([&] {
        shares.push_back(budget->take(where));
        shares.push_back(budget->take(where));
        EXPECT_EQ(refusalOf([&] { budget->take(where); }),
                  "invalidOperation: Too many things are open: close frees one | things=2 | maximum=2 | "
                  "holder=a caller that never said whom it serves (one outside client)");
        {
            CallerScope host(Caller::inProcess());
            shares.push_back(budget->take(where));
        }
        EXPECT_EQ(Caller::current(), Caller::unknown());
    }).join();
    EXPECT_EQ(budget->heldBy(Caller::unknown()), 2u);
    EXPECT_EQ(budget->held(), 3u);
}

} // namespace
