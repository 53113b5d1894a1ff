# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR := build
TEST_BUILD_DIR := build/sanitize
FUZZ_BUILD_DIR := build/fuzz
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: deps frontend build run test frontend-test fuzz fuzz-build fuzz-long bench clean

deps:
	@scripts/deps.sh

# The front end is built first: the executables embed frontend/dist.
frontend: deps
	cd frontend && npm run build --silent

build: frontend
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD_DIR)

# Sanitized build; the database servers run on loopback for the length of the test run.
test: frontend frontend-test
	cmake -S . -B $(TEST_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	scripts/services.sh ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS)
	KAVRIN_HEADLESS=$(abspath $(TEST_BUILD_DIR))/kavrin-headless scripts/services.sh node --test tests/headless/
	scripts/services.sh scripts/run-e2e.sh $(TEST_BUILD_DIR)
	$(MAKE) fuzz

frontend-test: deps
	cd frontend && npx vitest run

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each target briefly (part of `make test`).
fuzz: fuzz-build
	scripts/run-fuzzers.sh $(FUZZ_BUILD_DIR) 5

# Each target for FUZZ_SECONDS, FUZZ_JOBS at a time.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3
fuzz-long: fuzz-build
	scripts/run-fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: build
	@scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
