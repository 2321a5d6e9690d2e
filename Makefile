# `make` builds build/probe; `make test`, `make demo` and `make deb` also
# install what is missing on a fresh Debian 12 machine.
BUILD ?= build
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo deb package-test asan tsan tsa style fuzz bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DNIMBREL_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DNIMBREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

# A clang build whose only purpose is its -Wthread-safety diagnostics.
tsa: deps
	cmake -S . -B build-tsa -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DNIMBREL_THREAD_SAFETY=ON -DNIMBREL_TESTS=OFF
	cmake --build build-tsa -j $(JOBS)

style: deps
	scripts/check-style

# Every fuzz target for FUZZ_SECONDS (default 60) each.
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON -DNIMBREL_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

# Only what the demo runs: the agent and the substitute server.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target probe central-sim
	scripts/demo

# The Debian package, $(PACKAGE_BUILD)/nimbrel-probe_VERSION_ARCH.deb, from a
# build of the programs as the package links them (-DNIMBREL_PACKAGE_LINK=ON).
PACKAGE_CONFIGURE = cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DNIMBREL_PACKAGE_LINK=ON \
	-DNIMBREL_TESTS=OFF $(CMAKE_FLAGS)

deb: deps
	$(PACKAGE_CONFIGURE)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target deb

# Lints the package, and as root installs, runs, upgrades and purges it in a
# throw-away system. The tests make their packages themselves.
package-test: deps
	$(PACKAGE_CONFIGURE)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && ctest -R package --output-on-failure

clean:
	rm -rf build build-asan build-tsan build-tsa build-tidy build-bench build-fuzz build-package
