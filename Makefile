# The entry points. `make demo` and `make test` work on a fresh Debian 12
# machine: they install what is missing, configure, build and run. Every
# build here treats warnings as errors; a plain CMake build does not.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
INSTALL_BUILD ?= build-install
PACKAGE_BUILD ?= build-package
STATIC_BUILD ?= build-static
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)

.PHONY: all deps configure build static demo test test-release test-asan test-clang fuzz fuzz-smoke fuzz-build bench install package clean

all: build

deps:
	@tools/install-deps build

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DFETCHSTAMP_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The programs with FFmpeg linked into the picture module, for grab farms and
# containers (README): Release, in a tree of their own, installed from there.
static:
	@tools/install-deps static
	cmake -S . -B $(STATIC_BUILD) $(RELEASE_CONFIG) -DFETCHSTAMP_FFMPEG=static -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(STATIC_BUILD) -j $(JOBS)

# Only what the demo runs: the two programs (Fetchstamp brings the picture
# module). It fails when a command does not end as it should.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target Fetchstamp Reelpeek
	@tools/demo $(BUILD) sample/sample.mov

test:
	@tools/install-deps test
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-clang
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory test-release

# The plain Release build among the tests gets JOBS too.
test-release: build
	@echo "Running the tests; among them a packager's plain Release build in a fresh tree," \
	  "the Debian packages made from it and from debian/: over a minute with no output."
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFETCHSTAMP_SANITIZE=ON -DFETCHSTAMP_BENCH=OFF \
	  -DFETCHSTAMP_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The tests built and run with clang as well, which refuses code that GCC
# takes. The trees the install tests build are GCC's alone: one each is enough.
test-clang:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFETCHSTAMP_BENCH=OFF -DFETCHSTAMP_WERROR=ON
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS) \
	  -E '^(plain_release_build|debian_packages|debhelper_packages|static_ffmpeg_build)$$'

# The libFuzzer targets (clang, address and undefined-behaviour sanitizers).
fuzz-build:
	@tools/install-deps fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFETCHSTAMP_FUZZ=ON \
	  -DBUILD_TESTING=OFF -DFETCHSTAMP_BENCH=OFF -DFETCHSTAMP_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target for FUZZ_SECONDS, FUZZ_JOBS processes shared among them; the
# corpora grow in $(FUZZ_BUILD)/fuzz-corpus from one run to the next.
fuzz: fuzz-build
	fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# For CI: each target for a minute on its seeds alone, side by side.
fuzz-smoke: fuzz-build
	@echo "Fuzzing each target for $(FUZZ_SMOKE_SECONDS) s on its seeds; each reports when its time is up."
	fuzz/run-fuzzers --fresh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) 3

# Fetchstamp and Reelpeek side by side with an empty program, ffprobe, MediaInfo
# and ffmpeg; writes bench/REPORT.md (inputs cached in /tmp/fetchstamp-bench).
bench:
	@tools/install-deps bench
	bench/run

# Installing and packaging build what they ship and nothing else: no tests or
# benchmarks, so neither GoogleTest nor Google Benchmark is needed.
RELEASE_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DFETCHSTAMP_BENCH=OFF \
  -DFETCHSTAMP_WERROR=ON

install:
	@tools/install-deps program
	cmake -S . -B $(INSTALL_BUILD) $(RELEASE_CONFIG) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD)

# The Debian packages, fetchstamp, fetchstamp-framegrab and python3-fetchstamp,
# written to $(PACKAGE_BUILD).
package:
	@tools/install-deps package
	cmake -S . -B $(PACKAGE_BUILD) $(RELEASE_CONFIG) -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD) $(PACKAGE_BUILD) $(STATIC_BUILD) build-bench build-bench-static

# The C++ layout of .clang-format, as Debian's clang-format 14 reads it (other
# versions lay some lines out differently). `make format` rewrites the files;
# `make format-check` changes nothing and fails when a file is off.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files -- '*.cpp' '*.h')

.PHONY: format format-check format-tool
format-tool:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "$(CLANG_FORMAT) not found (Debian: clang-format-14)" >&2; exit 1; }

format: format-tool
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: format-tool
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)
