# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR := build
TEST_BUILD_DIR := build/sanitize
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Each stage of `make test` is timed when KAVRIN_STAGE_TIMES names a file
# (scripts/ci-times.sh does that and prints the figures).
STAGE := $(CURDIR)/scripts/stage-time.sh

# One clang tree with AddressSanitizer and UndefinedBehaviorSanitizer serves
# the tests and the libFuzzer targets: the code is compiled once for both, and
# in batches (a unity build), so the shared headers are read once per batch.
TEST_CMAKE := cmake -S . -B $(TEST_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: deps frontend build run test test-build test-stages fuzz-replay ship-check ship-programs-check frontend-test fuzz fuzz-build fuzz-long bench clean

deps:
	@$(STAGE) install scripts/deps.sh

# The front end is built first: the executables embed frontend/dist.
frontend: deps
	cd frontend && $(STAGE) frontend npm run build --silent

SHIP_CMAKE := cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
build: frontend
	$(SHIP_CMAKE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD_DIR)

test-build: frontend
	@# A tree made by another compiler loses these options when CMake switches it: start it afresh.
	@if [ -f $(TEST_BUILD_DIR)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' \
	  $(TEST_BUILD_DIR)/CMakeCache.txt; then rm -rf $(TEST_BUILD_DIR); fi
	$(STAGE) configure $(TEST_CMAKE)
	$(STAGE) build cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# The shipped tree as `make run` configures it (GCC, RelWithDebInfo, in batches), every file of
# the programs and the benchmarks compiled by GCC for its diagnostics only, so an error or warning
# only that compiler sees fails the tests rather than the shipped build. The tests run the
# sanitized programs; the shipped ones are built by `make run` and `make bench`.
ship-check: frontend
	@$(MAKE) --no-print-directory ship-programs-check
ship-programs-check:
	$(STAGE) ship-configure $(SHIP_CMAKE)
	$(STAGE) ship-check scripts/compile-check.py $(BUILD_DIR) --jobs $(JOBS) --skip kavrin_tests

# Sanitized build; the database servers run on loopback for the length of each stage. The
# shipped tree is checked, and the fuzz targets replay their inputs, beside the tests at
# the lowest priority, in the time the tests leave the processors idle.
test: frontend-test test-build
	@scripts/beside.sh "$(MAKE) --no-print-directory ship-programs-check fuzz-replay" $(MAKE) --no-print-directory test-stages

test-stages:
	$(STAGE) ctest scripts/services.sh ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS)
	KAVRIN_HEADLESS=$(abspath $(TEST_BUILD_DIR))/kavrin-headless \
	  $(STAGE) headless scripts/services.sh node --test --test-timeout=600000 --test-concurrency=$(JOBS) tests/headless/
	$(STAGE) e2e scripts/services.sh scripts/run-e2e.sh $(TEST_BUILD_DIR)

fuzz-replay:
	$(STAGE) fuzz scripts/run-fuzzers.sh $(TEST_BUILD_DIR) runs 10000 $(JOBS)

frontend-test: deps
	cd frontend && $(STAGE) typecheck npm run typecheck --silent
	cd frontend && $(STAGE) frontend-test npx vitest run

fuzz-build:
	$(TEST_CMAKE)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS) --target fuzz_targets

# The committed inputs, then a fixed number of runs from a fixed seed, as `make test` runs them.
fuzz: fuzz-build
	scripts/run-fuzzers.sh $(TEST_BUILD_DIR) runs 10000 $(JOBS)

# Random exploration: each target for FUZZ_SECONDS, FUZZ_JOBS at a time.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3
fuzz-long: fuzz-build
	scripts/run-fuzzers.sh $(TEST_BUILD_DIR) seconds $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: build
	@scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
