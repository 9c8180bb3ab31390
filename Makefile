# Front door for building, testing and the demo. CMake does the real work.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps linux-curl lwip build test test-sanitize demo demo-lan clean

all: build

deps:
	@./scripts/install-deps.sh

# Every native build links the same static libcurl, built from Debian's curl
# source with the project's patches (scripts/patches/), so that the program
# behaves alike in every build and the tests test what ships. It is built once
# into CURL_PREFIX, which all build folders share, and reused: a later run
# only checks its stamp. A build folder is configured again when it links
# another libcurl.
CURL_PREFIX ?= .deps/linux-curl
CURL_PREFIX_ABS = $(abspath $(CURL_PREFIX))

linux-curl: deps
	@./scripts/build-linux-curl.sh $(CURL_PREFIX)

# x4-sim also serves through lwIP, the X4's own TCP/IP stack, whose patched
# source (Debian's) is fetched once into LWIP_SOURCE and compiled with the
# simulators.
LWIP_SOURCE ?= .deps/lwip
LWIP_SOURCE_ABS = $(abspath $(LWIP_SOURCE))

lwip: deps
	@./scripts/fetch-lwip.sh $(LWIP_SOURCE)

build: linux-curl lwip
	@{ grep -qsx 'VXS_CURL_PREFIX:PATH=$(CURL_PREFIX_ABS)' $(BUILD)/CMakeCache.txt && \
	   grep -qsx 'VXS_LWIP_SOURCE:PATH=$(LWIP_SOURCE_ABS)' $(BUILD)/CMakeCache.txt; } || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVXS_CURL_PREFIX:PATH=$(CURL_PREFIX_ABS) -DVXS_LWIP_SOURCE:PATH=$(LWIP_SOURCE_ABS) \
	    $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite runs inside a private network namespace with only
# loopback, wherever one can be made (and always under CI), so that no test
# can send beyond this machine.
test: build
	cd $(BUILD) && $(CURDIR)/scripts/in-private-network.sh ctest --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UBSan.
test-sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS=-DVXS_SANITIZE=ON

demo: build
	./scripts/demo.sh $(BUILD)

# The X4 found on a simulated home network: private network namespaces for
# the computer and each simulated X4, joined by veth pairs.
demo-lan: build
	./scripts/demo-lan.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Windows x64 build with mingw-w64, packed as
# dist/varnel-xteink-sync-<version>-win64.zip. The static libcurl and zlib are
# built once into $(WIN_DEPS) and reused. The executable's link time and the
# zip's dates are SOURCE_DATE_EPOCH, by default the time of the last commit, so
# that a rebuild from the same commit gives the same zip.
#
# Signing: with SIGN_PFX (a PKCS#12 file with the code-signing certificate and
# its key) and SIGN_PASSWORD_FILE (a file holding its password; the password
# itself is never given on a command line), the exe is signed with
# osslsigncode before it is packed; SIGN_TIMESTAMP_URL optionally names an
# RFC 3161 timestamp server. Without them the zip is unsigned.
WIN_BUILD ?= build-win
WIN_DEPS  ?= $(WIN_BUILD)/deps
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
SIGN_PFX ?=
SIGN_PASSWORD_FILE ?=
SIGN_TIMESTAMP_URL ?=

.PHONY: windows
# The tests that run the program as a whole, against the Windows build under
# Wine (the native test binaries start it in place of the native program);
# then the exe must keep the libraries it loads to the system folder (its
# load configuration, and under Wine libraries planted beside it); then the
# exe, signed with a throwaway certificate, must verify, give back the
# unsigned exe once the signature is removed, and sync under Wine; then a
# second build from a copy of the sources must pack the same zip.
.PHONY: test-windows
test-windows: build windows
	./scripts/test-windows.sh $(BUILD) $(WIN_BUILD)
	./scripts/check-windows-loading.sh $(WIN_BUILD) $(BUILD)
	SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) ./scripts/check-signed-windows.sh $(WIN_BUILD) $(BUILD)
	SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) JOBS=$(JOBS) \
	  ./scripts/check-windows-zip.sh $(WIN_BUILD) $(WIN_DEPS)

windows:
	@./scripts/install-windows-deps.sh
	@./scripts/build-windows-deps.sh $(WIN_DEPS)
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DVXS_WIN_DEPS=$(abspath $(WIN_DEPS)) -DVXS_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) \
	  cmake --build $(WIN_BUILD) -j $(JOBS) --target varnel-xteink-sync
	@SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) SIGN_PFX='$(SIGN_PFX)' \
	  SIGN_PASSWORD_FILE='$(SIGN_PASSWORD_FILE)' SIGN_TIMESTAMP_URL='$(SIGN_TIMESTAMP_URL)' \
	  ./scripts/package-windows.sh $(WIN_BUILD) dist

# libFuzzer targets (clang, libc++, ASan and UBSan, and the static libcurl of
# CURL_PREFIX) built in build-fuzz/, each run for FUZZ_SECONDS on a scratch
# copy of its seed corpus in fuzz/corpus/.
FUZZ_SECONDS ?= 60

.PHONY: fuzz
fuzz:
	CURL_PREFIX=$(CURL_PREFIX_ABS) ./scripts/fuzz.sh $(FUZZ_SECONDS)

# Benchmark of one sync against the simulators (see docs/simulators-and-benchmark.md), built in
# $(BENCH_BUILD) as the program ships on Linux: the slim static libcurl (the
# native builds' own, in $(BENCH_CURL)) and the C++ runtime linked in.
# Where the Windows build is configured (make windows), its program and
# raw-sync.exe are brought up to date, and run under Wine too.
# BENCH_ARGS go to bench/sync_bench.sh (e.g. --books 500).
BENCH_BUILD ?= build-bench
BENCH_CURL  ?= $(CURL_PREFIX)
BENCH_ARGS ?=

.PHONY: bench
bench: deps lwip
	@./scripts/build-linux-curl.sh $(BENCH_CURL)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVXS_CURL_PREFIX=$(abspath $(BENCH_CURL)) -DVXS_STATIC_RUNTIME=ON \
	  -DVXS_LWIP_SOURCE:PATH=$(LWIP_SOURCE_ABS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@if [ -f $(WIN_BUILD)/CMakeCache.txt ]; then \
	  echo "cmake --build $(WIN_BUILD) -j $(JOBS) --target varnel-xteink-sync raw-sync"; \
	  cmake --build $(WIN_BUILD) -j $(JOBS) --target varnel-xteink-sync raw-sync; \
	fi
	./bench/sync_bench.sh --win-build $(WIN_BUILD) $(BENCH_ARGS) $(BENCH_BUILD)
