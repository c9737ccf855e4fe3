# The two set-up commands are `make run` and `make test`; both install any
# missing Debian package first, then build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-release
JOBS       ?= $(shell nproc)
ARGS       ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps build build-asan run test test-normal test-browser test-clients test-asan test-fuzz-smoke test-bench-smoke test-soak bench fuzz clean

all: build

deps:
	@./scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The sanitizer build is a clang build, and also the fuzz build. A build
# directory configured with another compiler is configured afresh.
ASAN_CXX := clang++-14
$(ASAN_BUILD)/CMakeCache.txt:
	CC=clang-14 CXX=$(ASAN_CXX) cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*/$(ASAN_CXX)$$' $(ASAN_BUILD)/CMakeCache.txt || \
	  rm -rf $(ASAN_BUILD)/CMakeCache.txt $(ASAN_BUILD)/CMakeFiles
	@$(MAKE) --no-print-directory $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vek-twin $(ARGS)

# The whole suite runs twice: a normal build (unit and end-to-end tests, the
# browser view in chromium, the test helpers for pytest and Node against the
# binary), then a clang AddressSanitizer +
# UndefinedBehaviorSanitizer build in a separate directory, which ends with a
# short pass of every fuzz target. Between the two, a CI-sized run of the
# benchmark on the normal build catches a twin that errors, crashes under
# load or answers other bytes than its first answers (it never fails on
# timing, and skips when wrk or nginx cannot be installed), and a 60 s soak
# checks the world's invariants under a mixed workload.
test: test-normal test-browser test-clients test-bench-smoke test-soak test-asan test-fuzz-smoke

test-normal: build
	cd $(BUILD) && ctest --output-on-failure

# The browser view in Debian's chromium, driven by the pinned playwright-core;
# the screenshot is saved as $(BUILD)/browser/view.png.
test-browser: build
	./scripts/test-browser.sh $(BUILD)

# The test helpers (clients/python, a pytest plugin; clients/node) against
# the twin just built.
test-clients: build
	./scripts/test-clients.sh $(BUILD)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure

test-fuzz-smoke: test-asan
	./scripts/fuzz.sh $(ASAN_BUILD) 15

# Every fuzz target for FUZZ_SECONDS each, on the sanitizer build.
fuzz: build-asan
	./scripts/fuzz.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

test-bench-smoke: build
	-@./bench/install.sh
	python3 bench/reference_test.py
	./bench/run.sh --smoke --twin $(BUILD)/vek-twin

# A minute of mixed load from many connections on the normal build, then the
# world's invariants (bench/soak.py; run it longer by hand with --seconds).
test-soak: build
	python3 bench/soak.py --twin $(BUILD)/vek-twin --seconds 60

# The benchmark: the twin (a Release build of its own) beside two reference
# nginx configurations (replies from memory, replies from files); installs
# wrk and nginx when missing, without starting a service.
$(BENCH_BUILD)/CMakeCache.txt:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release

bench: deps $(BENCH_BUILD)/CMakeCache.txt
	./bench/install.sh
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vek-twin ws-demo-twin
	./bench/run.sh --twin $(BENCH_BUILD)/vek-twin --write bench/RESULTS.md
	python3 bench/ws_fanout.py --twin $(BENCH_BUILD)/ws-demo-twin

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
