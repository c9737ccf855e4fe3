# The two set-up commands are `make run` and `make test`; both install any
# missing Debian package first, then build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-release
JOBS       ?= $(shell nproc)
ARGS       ?=

.PHONY: all deps build build-asan run test test-normal test-asan test-bench-smoke bench clean

all: build

deps:
	@./scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vek-twin $(ARGS)

# The whole suite runs twice: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build in a separate directory. Between the two, a
# CI-sized run of the benchmark on the normal build catches a twin that errors
# or crashes under load (it never fails on timing, and skips when wrk or nginx
# cannot be installed).
test: test-normal test-bench-smoke test-asan

test-normal: build
	cd $(BUILD) && ctest --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure

test-bench-smoke: build
	-@./bench/install.sh
	./bench/run.sh --smoke --twin $(BUILD)/vek-twin

# The benchmark: the twin (a Release build of its own) beside a reference
# nginx; installs wrk and nginx when missing, without starting a service.
$(BENCH_BUILD)/CMakeCache.txt:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release

bench: deps $(BENCH_BUILD)/CMakeCache.txt
	./bench/install.sh
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vek-twin
	./bench/run.sh --twin $(BENCH_BUILD)/vek-twin --write bench/RESULTS.md

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
