// The host program with each boot step timed: every step's start and stop print
// "Step time | name=... | phase=start|stop | us=..." on standard error when they end.
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/BootSteps.h>
#include <VornPlatform/Program.h>

#include <chrono>
#include <cstdio>

namespace {

// Wraps one boot step so that its start and stop are timed; it passes the wrapped step's name to
// the base class, so the timing lines carry the names of the standard steps.
class TimedStep : public VornPlatform::BootStep {
public:
    explicit TimedStep(std::unique_ptr<VornPlatform::BootStep> step) : BootStep(step->name()), m_step(std::move(step))
    {
    }
    void start() override
    {
        timed("start", [this] { m_step->start(); });
    }
    void stop() override
    {
        timed("stop", [this] { m_step->stop(); });
    }

private:
    // Measures the work on the steady clock and prints its line on standard error only after the
    // work returns; if the work throws, no line is printed. Example: a stop that takes 1.5 ms
    // prints us=1500.
    template <class F> void timed(const char* phase, F&& work)
    {
        const auto begin = std::chrono::steady_clock::now();
        work();
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
        std::fprintf(stderr, "Step time | name=%s | phase=%s | us=%lld\n", name().c_str(), phase,
                     static_cast<long long>(us));
    }

    std::unique_ptr<VornPlatform::BootStep> m_step;
};

} // namespace

int main(int argc, char** argv)
{
    const VornPlatform::BootSteps standard = VornPlatform::BootSteps::standard();
    VornPlatform::BootSteps steps;
    // Rebuilds the standard steps in their order under the same names, with each factory wrapped
    // so that the step it makes is a TimedStep around the step the standard factory made.
    for (const auto& entry : standard.entries()) {
        steps.add(entry.name, [factory = entry.factory](const VornPlatform::BootContext& context) {
            return std::make_unique<TimedStep>(factory(context));
        });
    }
    return VornPlatform::runProgram(argc, argv, std::move(steps));
}
