# Kel-Varda: `make` builds, `make test` installs what is missing and runs every test.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# Homebrew keeps OpenSSL and SQLite apart from the system's copies ("keg-only"): CMake and
# pkg-config are told where they are.
ifeq ($(shell uname -s),Darwin)
PLATFORM_CMAKE_FLAGS := -DOPENSSL_ROOT_DIR=$(shell brew --prefix openssl@3 2>/dev/null)
export PKG_CONFIG_PATH := $(shell brew --prefix sqlite 2>/dev/null)/lib/pkgconfig:$(PKG_CONFIG_PATH)
endif

.PHONY: all build deps configure test unit-asan lint format-check demo clean format

all: build

deps:
	./scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PLATFORM_CMAKE_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	./scripts/install-deps.sh --browser
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DKV_WERROR=ON"
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The unit tests once more, under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_WERROR=ON $(PLATFORM_CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) -E '^e2e\.'

# Formatting and clang-tidy over the build's compile commands, warnings as errors.
lint: deps configure
	./scripts/lint.sh $(BUILD_DIR)

# Formatting alone: no C++ source may deviate from .clang-format.
format-check:
	./scripts/lint.sh --format-only

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

demo: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kel-varda
	./scripts/demo.sh
