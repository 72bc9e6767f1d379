# SPDX-License-Identifier: MIT
# The two commands of a newcomer: `make demo` and `make test`. Each installs what is missing,
# configures and builds first: the demo only what it runs, the tests everything.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
# No "Entering directory" lines from the make that cmake --build starts.
MAKEFLAGS += --no-print-directory

VERSION = $(shell sed -n 's/^project([a-z]* VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)

.PHONY: all deps configure build demo test board dist clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A tree configured before is used as it is (cmake --build reconfigures what changed); a new
# one is configured without the tests, whose GoogleTest the demo does not install.
demo:
	@scripts/install-deps.sh --demo
	@[ -f $(BUILD)/CMakeCache.txt ] || { echo "configuring $(BUILD)/"; mkdir -p $(BUILD) && \
		cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF >$(BUILD)/configure.log \
		|| { cat $(BUILD)/configure.log; exit 1; }; }
	@echo "building the programs and the simulated peers"
	@cmake --build $(BUILD) -j $(JOBS) --target demo_programs >$(BUILD)/demo-build.log \
		|| { cat $(BUILD)/demo-build.log; exit 1; }
	@examples/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The emulated board, for a person to try: a shell on its console, the simulated peers on its
# lines. The first run builds its kernel and busybox (minutes; kept in a cache).
board:
	@scripts/install-deps.sh qemu-system-mips python3
	@[ -f $(BUILD)/CMakeCache.txt ] || { mkdir -p $(BUILD) && \
		cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF >$(BUILD)/configure.log \
		|| { cat $(BUILD)/configure.log; exit 1; }; }
	@cmake --build $(BUILD) -j $(JOBS) --target demo_programs >$(BUILD)/demo-build.log \
		|| { cat $(BUILD)/demo-build.log; exit 1; }
	@scripts/board-image.sh build-board/image
	@python3 tests/board/board.py --image build-board/image --bin $(BUILD)/bin shell

# The release tarball the OpenWrt package builds from, and its sum for PKG_HASH.
dist:
	@mkdir -p $(BUILD)
	git archive --format=tar.gz --prefix=boardtools-$(VERSION)/ -o $(BUILD)/boardtools-$(VERSION).tar.gz HEAD
	@sha256sum $(BUILD)/boardtools-$(VERSION).tar.gz

clean:
	rm -rf $(BUILD)
