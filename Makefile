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
# The Checked build (CI's: .ci/run, CMakeLists.txt) builds the benchmarks too, and needs their packages.
DEPS_FLAGS  = $(if $(filter Checked,$(BUILD_TYPE)),--bench)

.PHONY: all deps configure build test release-check run bench fuzz clang-check tsan asan lint clean

all: build

deps:
	@bash scripts/install-deps.sh $(DEPS_FLAGS)

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The project's own sources (library, host, plug-ins, tests) and the benchmarks built optimised as a
# Release build (-O3 -DNDEBUG), file by file as an install and `make bench` compile, warnings as errors
# (VORN_WERROR_OPTIMISED): what the optimiser's analysis finds in the objects shipped, a source that
# compiles only inside a batch, a benchmark an interface change broke. It runs nothing. CI no longer
# makes it: its Checked build (.ci/run) compiles the same way, with the libraries' assertions kept, and
# runs the suite on it; this target stays for a developer who wants the Release build's own verdict.
# The header check, which only parses, is left out (`make test` builds it).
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

# CI's check that clang takes what g++ does (.ci/run, after the suite): the fuzz build configured with
# clang-14 as `make fuzz` configures it, but as a Debug build (in batches at -O0: it runs nothing),
# and built whole: the library, the host, the plug-ins, the PHP runtime and every fuzz target. A
# construct only g++ takes (the sized operator delete clang declares only with -fsized-deallocation
# was one) fails it. Cold on two cores each shared with a busy loop it took 8 min, the fuzz build
# itself (optimised, file by file) about three times as long (docs/build.md).
clang-check: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang-check -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DVORN_BUILD_TESTS=OFF -DVORN_BUILD_FUZZ=ON > /dev/null
	@cmake --build build-clang-check -j $(JOBS)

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
	rm -rf build build-checked build-release-check build-bench build-fuzz build-clang-check build-tsan build-asan
