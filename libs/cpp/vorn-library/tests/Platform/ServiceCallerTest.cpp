/*
 * Tests the caller that forwards a service call to a host callback and turns the host's JSON reply
 * into a value or an exception. The fake host records each call in a per-thread string and answers
 * with a buffer from the task-memory allocator, whose contents and length are set per thread by
 * answer(). Tests compare the allocator's allocation and release counts before and after, to check
 * that the caller frees every reply buffer. All fake-host state is thread_local, so concurrent
 * threads each set and check their own answer.
 */
#include <Vorn/Json.h>
#include <Vorn/Platform/ServiceCaller.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Platform/TaskMem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

// What the fake host answers: the buffer holds `bytes`, of which the first `length` are the reply.
thread_local std::string t_replyBytes;
// Can be shorter than t_replyBytes, so a test can check that the caller reads only this many bytes
// of the buffer.
thread_local size_t t_replyLength = 0;
// When set, the host leaves the reply null, so a test can check that a missing reply is a failure.
thread_local bool t_replyNull = false;
// Service, operation and params joined by '|', each built from its length so embedded NULs
// survive.
thread_local std::string t_lastCall;

void fakeHost(const char* service, size_t serviceLength, const char* operation, size_t operationLength,
              const char* params, size_t paramsLength, char** reply, size_t* replyLength)
{
    // The caller must hand in a null buffer and a zero length; these checks fail if it passes
    // leftover output values.
    EXPECT_EQ(*reply, nullptr);
    EXPECT_EQ(*replyLength, 0u);
    t_lastCall = std::string(service, serviceLength) + "|" + std::string(operation, operationLength) + "|" +
                 std::string(params, paramsLength);
    if (t_replyNull)
        return;
    *reply = static_cast<char*>(vornTaskMemAlloc(t_replyBytes.size()));
    std::memcpy(*reply, t_replyBytes.data(), t_replyBytes.size());
    *replyLength = t_replyLength;
}

// Also clears t_replyNull, so a null-reply test does not affect later calls on the same thread.
void answer(const std::string& bytes, size_t length)
{
    t_replyBytes = bytes;
    t_replyLength = length;
    t_replyNull = false;
}

void answer(const std::string& text)
{
    answer(text, text.size());
}

// Buffers allocated and not yet released; tests compare it with a value taken at their start, not
// with zero.
uint64_t outstanding()
{
    return TaskMem::allocationCount() - TaskMem::releaseCount();
}

} // namespace

TEST(ServiceCallerTest, FailsWithoutPlatformCallback)
{
    ServiceCaller caller;
    try {
        caller.call("DataStore", "begin", "{}");
        FAIL() << "no exception";
    } catch (const GenericException& error) {
        EXPECT_STREQ(error.what(), "Platform plugin is not initialized");
    }
    // Setting a callback and then clearing it with nullptr returns the caller to the state that
    // throws.
    caller.setPlatformCallback(&fakeHost);
    caller.setPlatformCallback(nullptr);
    EXPECT_THROW(caller.call("DataStore", "begin", "{}"), GenericException);
}

TEST(ServiceCallerTest, PassesTheCallAndReturnsThePayload)
{
    ServiceCaller caller;
    caller.setPlatformCallback(&fakeHost);
    const uint64_t before = outstanding();

    answer(R"({"result":0})");
    // The params are 9 bytes with an embedded NUL; a result of 0 with no data gives a null value.
    EXPECT_TRUE(caller.call("S", "op", std::string("{\"a\":\"\0\"}", 9)).isNull());
    // 14 bytes: "S|op|" is 5 plus the 9 bytes of params, so the NUL reached the host.
    EXPECT_EQ(t_lastCall, std::string("S|op|{\"a\":\"\0\"}", 14));

    // The length delimits the reply: no NUL is needed and bytes behind it are not read.
    answer(R"({"result":0,"data":[1]}GARBAGE)", 23);
    // 23 bytes cover exactly {"result":0,"data":[1]}, so the trailing GARBAGE must be ignored.
    EXPECT_EQ(caller.call("S", "op", "").toJson(), "[1]");

    // A non-zero result becomes a ServiceException with errMsg as what(), errRef and data, and the
    // whole envelope comes back from toJson().
    answer(R"({"result":1359,"errMsg":"m","errRef":"r","data":{"k":2},"service":"X","operation":"y"})");
    try {
        caller.call("S", "op", "");
        FAIL() << "no exception";
    } catch (const ServiceException& error) {
        EXPECT_STREQ(error.what(), "m");
        EXPECT_EQ(error.errorRef(), "r");
        EXPECT_EQ(error.data().toJson(), R"({"k":2})");
        EXPECT_EQ(error.toJson(),
                  R"({"result":1359,"errMsg":"m","errRef":"r","data":{"k":2},"service":"X","operation":"y"})");
    }

    answer("not json");
    EXPECT_THROW(caller.call("S", "op", ""), GenericException);

    EXPECT_EQ(outstanding(), before) << "every reply buffer is freed by the caller, also one that does not parse";

    // Stays set for the rest of the test; only answer() clears it.
    t_replyNull = true;
    EXPECT_THROW(caller.call("S", "op", ""), GenericException);
}

// Eight threads make 200 calls each, and each expects its own value back.
TEST(ServiceCallerTest, CallsFromManyThreadsAtOnce)
{
    ServiceCaller caller;
    caller.setPlatformCallback(&fakeHost);
    const uint64_t before = outstanding();
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                answer(R"({"result":0,"data":)" + std::to_string(i * 1000 + n) + "}");
                // The expected value is unique per thread and iteration, e.g. thread 3 at n = 7
                // expects 3007.
                if (static_cast<int>(caller.call("S", "op", "")) == i * 1000 + n)
                    correct.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(correct.load(), 8 * 200);
    EXPECT_EQ(outstanding(), before);
}
