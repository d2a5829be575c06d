# The project's commands; see README.md.
# bash for pipefail: the test run's status survives the filter of its output.
SHELL := /bin/bash
SANITIZE ?=
# ThreadSanitizer runs the tests that exercise threads (see TSAN_TESTS); its
# reports, from any process of a test, land in BUILD_DIR/tsan and fail the check.
TSAN_TESTS ?= ^(BurnSystemTest\.(ThreeCopiesOnTwoWriters|WriterFaultsAndClientsThatLeave)|SpoolSystemTest\..*|StatusSystemTest\..*|TimeoutSystemTest\..*|Stages/DisconnectSystemTest\..*|LoadSystemTest\.TenClientsQueueForTwoWriters|ProtocolTest\.ConnectionsBeyondTheMaximumAreRefused|WebSystemTest\.RightPasswordChangesItemsAndReloads|ConfigReloadTest\.ReloadWaitsForTheLastClientConnection|StatusTest\.JobsFinishingOnManyThreads.*|StoreTest\.(FourthClientWaitsForASessionSlot|WritesOverlapAndCountExactly)|SmallFilesSystemTest\.(ParallelClients|RefusalInAWindow)|ThreadTest\..*|ProcessSettingsTest\..*|FileHashesTest\..*|(QueueTest|ReservationTest|WorkerTest|WriterQueuesTest)[./].*)$$
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DORV_SANITIZE=ON
else ifeq ($(SANITIZE),thread)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS += -DORV_TSAN=ON
CTEST_FLAGS += -R '$(TSAN_TESTS)'
TSAN_REPORTS = $(abspath $(BUILD_DIR))/tsan
TEST_ENV = TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report halt_on_error=0 second_deadlock_stack=1"
else
BUILD_DIR ?= build
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DORV_WERROR=ON
endif
JOBS ?= $(shell nproc)

.PHONY: check build configure deps format test

check: deps build test

# CTest pads every test name to the longest one with dots; three blanks will
# do, so that a line of the run fits a terminal of 100 columns.
test: build
ifdef TSAN_REPORTS
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
endif
	set -o pipefail; cd $(BUILD_DIR) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS) \
	  | sed -u -E 's/ \.{3,} */   /'
ifdef TSAN_REPORTS
	@if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; \
	  echo "ThreadSanitizer reports in $(TSAN_REPORTS)"; exit 1; fi
endif

deps:
	@scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

format:
	find $(wildcard src tests helpers sim client bench fuzz) \( -name '*.cpp' -o -name '*.h' \) | xargs -r clang-format -i

.PHONY: run
run: deps build
	scripts/run-server

# The speed measurements of bench/ (not part of check); each program prints its
# figures and their ratios to the baselines it measures in the same run.
.PHONY: bench
bench:
	@scripts/install-deps bench
	@$(MAKE) --no-print-directory build
	@for program in $(BUILD_DIR)/bin/bench_*; do [ -x "$$program" ] && "$$program" || exit 1; done

# Installs the programs and their files below PREFIX (DESTDIR is honoured);
# scripts/install-system then prepares the system. See README.md "Installation".
PREFIX ?= /usr/local
.PHONY: install
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# libFuzzer targets, built with clang into FUZZ_DIR; each runs FUZZ_SECONDS,
# FUZZ_JOBS at a time (FUZZ_TARGETS: names such as fuzz_http_request, or all).
# The stored corpora run as regression tests under make check.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?=

.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DORV_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)
