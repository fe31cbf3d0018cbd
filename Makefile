# Kel-Varda: `make` builds, `make test` installs what is missing and runs every test.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
PORTABLE_DIR ?= build-portable
# `make install` puts the executable in $(PREFIX)/bin; a leading "~" is the home directory
# also where the shell left it as it is (zsh does, in `make install PREFIX=~/.local`).
PREFIX ?= /usr/local
INSTALL_PREFIX = $(patsubst ~%,$(HOME)%,$(PREFIX))
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# Homebrew keeps OpenSSL and SQLite apart from the system's copies ("keg-only"): CMake and
# pkg-config are told where they are.
ifeq ($(shell uname -s),Darwin)
PLATFORM_CMAKE_FLAGS := -DOPENSSL_ROOT_DIR=$(shell brew --prefix openssl@3 2>/dev/null)
export PKG_CONFIG_PATH := $(shell brew --prefix sqlite 2>/dev/null)/lib/pkgconfig:$(PKG_CONFIG_PATH)
endif

.PHONY: all build deps configure test test-portable unit-asan lint format-check demo clean format install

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

# The code paths macOS takes, built and tested on Linux: a second build without epoll, Linux
# sendfile, copy_file_range, O_TMPFILE and inotify, with its unit and end-to-end tests (the
# browser tests run once, in `make test`). The end-to-end tests mostly wait on processes and
# sockets, so they run two to a processor. Benchmarks are not built: CI runs none.
test-portable: deps
	cmake -S . -B $(PORTABLE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_PORTABLE=ON -DKV_WERROR=ON \
	  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON $(PLATFORM_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(PORTABLE_DIR) -j $(JOBS)
	cd $(PORTABLE_DIR) && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) -E '^browser\.'

# The built executable into $(PREFIX)/bin (sudo where that is not yours). It installs what
# `make` built, building only when nothing is built yet, so `sudo make install` leaves the
# build directory alone.
install:
	@test -x $(BUILD_DIR)/kel-varda || $(MAKE) build
	cmake --install $(BUILD_DIR) --prefix "$(INSTALL_PREFIX)"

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
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(PORTABLE_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

demo: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kel-varda
	./scripts/demo.sh
