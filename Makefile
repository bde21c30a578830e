# Thin wrapper over CMake. `make demo` and `make test` need nothing installed
# by hand: scripts/bootstrap.sh brings every package first.
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3

.PHONY: all bootstrap configure build test test-cpp test-python demo bench format clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh $(BUILD)

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done
	@for p in bench/*_bench.py; do [ -f "$$p" ] && PYTHONPATH=$(BUILD)/python $(PYTHON) "$$p" || true; done

# Formats the lines changed since BASE (default: main) with .clang-format.
FORMAT_BASE ?= main
format:
	@git clang-format --binary clang-format $(FORMAT_BASE) -- '*.cc' '*.h' || true

clean:
	rm -rf $(BUILD)
