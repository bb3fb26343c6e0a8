# The user's entry: `make run` and `make test` install what is missing, build and run.
BUILD      ?= build
BUILD_TYPE ?= Debug
JOBS       ?= $(shell nproc)
# Many tests spend most of their time waiting (for a child, a peer, a limit to pass): four tests
# per core keep the processors busy (on two cores beside a CPU load, twice as many took 600 s
# where four times took 433 s).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 4 )))
CONFIG     ?= $(CURDIR)/config/platform.ini
FUZZ_SECONDS ?= 60

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all deps configure build test release-check run bench fuzz tsan asan lint clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The project's own sources (library, host, plug-ins, tests) and the benchmarks built optimised as a
# Release build, warnings as errors (VORN_WERROR_OPTIMISED): what the optimiser's analysis finds that
# a Debug build does not, and what CI fails on beside the suite. File by file, as an install and
# `make bench` compile: a source that compiles only inside a batch (leaning on an include or a
# `using` of a batch-mate, which the Debug build's batches hide) fails here, and the warnings are
# those of the objects shipped. The benchmarks come along so that an interface change that breaks
# one fails CI, not the next `make bench` (their packages: install-deps.sh --bench). File by file
# costs more compiler time than batches (docs/build.md, "How long it takes"); CI's whole run stays
# within its 45 minutes on two loaded cores, and the header check, which only parses and which
# `make test` has built already, is left out to pay for part of it.
release-check:
	@bash scripts/install-deps.sh --bench
	@cmake -S . -B build-release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR_OPTIMISED=ON \
		-DVORN_UNITY_BUILD=OFF -DVORN_BUILD_BENCH=ON -DVORN_HEADER_CHECK=OFF > /dev/null
	@cmake --build build-release-check -j $(JOBS)

# clang's thread-safety analysis over the build folder's units (a few minutes): the locks the code
# says members and functions need (VORN_GUARDED_BY, VORN_REQUIRES) are held where they are used.
lint: build
	@bash scripts/lint-thread-safety.sh $(BUILD) $(JOBS)

# Only what running needs: the tests are built by `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vorn_run
	@bash scripts/run-platform.sh $(BUILD) $(CONFIG)

bench:
	@bash scripts/install-deps.sh --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/run-benchmarks.sh build-bench

fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVORN_BUILD_TESTS=OFF -DVORN_BUILD_FUZZ=ON > /dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# handle_segv=0 in the sanitizer runs: the crash-handler tests chain to the earlier SIGSEGV handler
# and expect death by the signal, not the sanitizer's report. scripts/tsan-suppressions.txt names
# the ThreadSanitizer reports that are no races, each with its reason.
tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DVORN_TSAN=ON > /dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 handle_segv=0 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" \
		ctest --output-on-failure -j $(JOBS) -L "$(or $(TSAN_LABEL),.)"

asan: deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DVORN_ASAN=ON > /dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS="detect_leaks=1:handle_segv=0" UBSAN_OPTIONS="print_stacktrace=1" \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -L "$(or $(ASAN_LABEL),.)"

clean:
	rm -rf build build-release-check build-bench build-fuzz build-tsan build-asan
