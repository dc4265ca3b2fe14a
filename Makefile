# The two entry points: `make run` builds and starts the application,
# `make test` builds and passes every test. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in every build, CI's (CI=true) or not: one set of compile
# flags in the one build folder, so `make run` after `make test` rebuilds nothing.
WERROR ?= ON

.PHONY: deps configure build run test format check-format check-layers check-file-reads bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNIMBREL_WERROR=$(WERROR) -DNIMBREL_BUILD_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	./scripts/run-app.sh $(BUILD_DIR)

test: build check-format check-layers check-file-reads
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

check-format:
	./scripts/check-format.sh

check-layers:
	./scripts/check-layers.sh

check-file-reads:
	./scripts/check-file-reads.sh

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

bench: build
	./scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
