# The two entry points: `make demo` runs the console, `make test` runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test demo bench clean fuzz asan-test load deb package-test

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The demo needs the program (which brings the full program it hands DICOM
# requests to), its DICOM module, the loopback preload of its receivers, the
# partner check's C-ECHO client and the data generator: the tests and
# benchmarks are not built.
DEMO_TARGETS = qxportal qxdicom qxloopback qxgen qxecho qxwatch
demo: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	scripts/demo.sh $(BUILD)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_programs
	scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Reliability runs (README, "Reliability").
# The whole ctest suite under ASan and UBSan but the browser test: it spends
# its time in Chromium, and the pages it walks reach the sanitized program
# through a real server in the web tests as well (`make test` runs it). CGI
# children get their sanitizer defaults built in (fuzz/sanitizer_defaults.cpp).
ASAN_BUILD ?= build-asan
asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:verify_asan_link_order=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '^browser$$'

# libFuzzer targets (clang), each run FUZZ_SECONDS (default 60).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Load run: lighttpd + wrk against a demo installation while the series
# index is rebuilt in a loop (not part of `make test`).
load: build
	tests/load/run.sh $(BUILD)

# The Debian package (README "Installing on a gateway host"): prints
# dist/qxportal_<version>_amd64.deb as its last line.
deb: deps
	@scripts/build-deb.sh

# The package installed into a throwaway Debian root in a network namespace
# with loopback only: Apache and lighttpd with login, the main flows with
# curl, lintian, upgrade, remove and purge (tests/package/run.sh; not part of
# `make test`). The demo gateway it serves is laid out with this build.
package-test: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	tests/package/run.sh $(BUILD)
