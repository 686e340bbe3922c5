# Front door for people and CI. `make test` works on a fresh Debian 12 machine:
# it installs what is missing, configures, builds and runs every test.
BUILD ?= build
# The demo's own build folder (see demo below).
DEMO_BUILD ?= build-demo
JOBS ?= $(shell nproc)
# Tests at once (ctest -j); the build's jobs unless said.
TEST_JOBS ?= $(JOBS)
ZV_SANITIZE ?= OFF
ZV_WERROR ?= OFF
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench clean format format-check exports demo demo-objc

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZV_SANITIZE=$(ZV_SANITIZE) -DZV_WERROR=$(ZV_WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The README's main job: upload and download a sample tree through a private
# sshd on loopback with the example program (see examples/zvdemo; the run
# needs root, and one started by another user goes through sudo).
# It builds only what it runs (the library, zvcp and the program), not the
# suites: a newcomer's first command should not wait for every test to build
# (scripts/check-demo-targets holds it to that). It builds in a folder of its
# own: one that root's demo made would be root's, where another user's
# `make test` could not write (nor a user's demo in root's `build`).
demo demo-objc: override BUILD = $(DEMO_BUILD)
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zvcp zvdemo
	@examples/zvdemo/run-demo.sh $(BUILD)

# The same job through the Objective-C classes (examples/zvdemo/zvdemo_objc.mm).
demo-objc: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zvcp zvdemo-objc
	@examples/zvdemo/run-demo-objc.sh $(BUILD)

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)

format:
	@git ls-files '*.c' '*.cpp' '*.h' '*.mm' | xargs clang-format -i

# Fails on any difference from the one format (CI runs it).
format-check:
	@git ls-files '*.c' '*.cpp' '*.h' '*.mm' | xargs clang-format --dry-run --Werror

# Rewrites cmake/ZevoraSDK.exports from a fresh build of the library: run it
# after adding, renaming or removing an exported function, and commit the list.
exports: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ZevoraSDK zv_internal
	@scripts/check-exports --update $(BUILD)

clean:
	@rm -rf $(BUILD) $(BUILD)-bench $(DEMO_BUILD)
