# The project's commands; see README.md.
SANITIZE ?=
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DORV_SANITIZE=ON
else
BUILD_DIR ?= build
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DORV_WERROR=ON
endif
JOBS ?= $(shell nproc)

.PHONY: check build configure deps format test

check: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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

.PHONY: bench
bench: build
	@for program in $(BUILD_DIR)/bin/bench_*; do [ -x "$$program" ] && "$$program" || exit 1; done

# Installs the programs and their files below PREFIX (DESTDIR is honoured);
# scripts/install-system then prepares the system. See README.md "Installation".
PREFIX ?= /usr/local
.PHONY: install
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)
