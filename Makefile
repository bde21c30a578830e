# Thin wrapper over CMake. `make demo` and `make test` need nothing installed
# by hand: scripts/bootstrap.sh brings every package first.
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
CXX_FOR_ASAN ?= g++

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_json fuzz_msgpack fuzz_records fuzz_lexer fuzz_parse fuzz_query fuzz_parquet fuzz_csv fuzz_jsonl fuzz_tokenize fuzz_vectors

.PHONY: all bootstrap configure build test test-cpp test-python demo bench format format-check clean fuzz fuzz-build test-asan test-asan-ci asan-configure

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

# The example needs the module only, not the test and benchmark programs.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quilfen_py
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done
	@for p in bench/*_bench.py; do [ -f "$$p" ] && PYTHONPATH=$(BUILD)/python $(PYTHON) "$$p" || true; done

# Formats the lines changed since BASE (default: main) with .clang-format;
# format-check fails when any tracked C++ file differs from .clang-format.
FORMAT_BASE ?= main
format:
	@git clang-format --binary clang-format $(FORMAT_BASE) -- '*.cc' '*.h'

format-check:
	@git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

# libFuzzer targets (clang-19, ASan + UBSan) in their own tree. Each target
# runs FUZZ_SECONDS from its committed seeds (fuzz_query with long inputs:
# its seeds are the statements of tests/cases); new inputs go to a scratch
# corpus in the tree, findings (crash-*, leak-*, timeout-*) to build-fuzz/.
fuzz-build:
	@QF_SANITIZER_TOOLS=1 bash scripts/bootstrap.sh build-fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  extra=""; [ $$t = fuzz_query ] && extra="-max_len=65536"; \
	  (cd build-fuzz && ./fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 $$extra \
	     -print_final_stats=1 corpus/$$t ../fuzz/corpus/$$t 2>$$t.log) \
	  || { tail -n 60 build-fuzz/$$t.log; exit 1; }; \
	  grep -E "stat::number_of_executed_units" build-fuzz/$$t.log || true; \
	done

# Every suite (C++ and Python) on a tree built with ASan + UBSan (g++), at -O1
# to keep the build short. The module runs inside the stock interpreter, so
# the ASan runtime is preloaded, with libstdc++ beside it so that its
# exception interceptor finds the real __cxa_throw when the module throws,
# and leak checking is left to the C++ suites (the interpreter itself keeps
# memory until exit). ASAN_CTEST and
# ASAN_PYTEST narrow the run (ctest -R ..., pytest -k ...).
ASAN_ENV = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_CTEST ?=
ASAN_PYTEST ?=
asan-configure:
	@bash scripts/bootstrap.sh build-asan
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DQF_SANITIZE=ON >/dev/null

test-asan: asan-configure
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && $(ASAN_ENV) ASAN_OPTIONS=detect_leaks=1 \
	  ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST)
	@$(ASAN_ENV) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$($(CXX_FOR_ASAN) -print-file-name=libasan.so) $$($(CXX_FOR_ASAN) -print-file-name=libstdc++.so)" \
	  PYTHONPATH=build-asan/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python $(ASAN_PYTEST)

# The part of test-asan that CI runs: the suites of the storage engine, the
# foundation readers, the Parquet reader and writer and the parser, which
# need only the lower libraries built a second time (the whole sanitized tree would double a cold CI build).
ASAN_CI_SUITES = foundation_tests graph_tests parser_tests parquet_tests
test-asan-ci: asan-configure
	@cmake --build build-asan -j $(JOBS) --target $(ASAN_CI_SUITES)
	@for t in $(ASAN_CI_SUITES); do \
	  echo "test-asan-ci: $$t"; \
	  $(ASAN_ENV) ASAN_OPTIONS=detect_leaks=1 build-asan/tests/$$t --gtest_brief=1 || exit 1; \
	done

clean:
	rm -rf $(BUILD)
