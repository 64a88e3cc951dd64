# Front door over CMake. `make serve` and `make test` install what is missing first.
PORT ?= 5100
JOBS ?= $(shell nproc)
# The end-to-end tests spend most of their time waiting on sockets, child
# processes and the clock, so ctest runs twice as many as there are cores.
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) )))
BUILD := build
ASAN_BUILD := build-asan
# The store's limit (entries besides the placeholder), fixed at build time:
# what `make serve` and `make package` build for a user's photos. The tests
# and the benchmarks build the default limit, 50, unless DBLIMIT is given.
DBLIMIT ?= 1000000
BENCH_DBLIMIT := $(if $(filter command line environment,$(origin DBLIMIT)),$(DBLIMIT),50)

.PHONY: deps deps-serve build build-service serve test test-release test-asan test-tsan check-locks photos-client bench bench-large fuzz package fresh-check format format-check lint clean

deps:
	@bash scripts/install-deps.sh test

deps-serve:
	@bash scripts/install-deps.sh serve

# The suite is written for the default store limit, whatever DBLIMIT an
# earlier `make serve` left in the shared build directory.
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVISTREL_TESTS=ON -DVISTREL_DBLIMIT=50 \
	  -DVISTREL_PACKAGE_DBLIMIT=1000000 >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The service alone: no test tools installed, no test binaries built. The
# build directory keeps whatever VISTREL_TESTS it was last configured with.
build-service: deps-serve
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DVISTREL_DBLIMIT=$(DBLIMIT) -DVISTREL_PACKAGE_DBLIMIT=$(DBLIMIT) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vistrel

# VISTREL_SHOW_LIMIT: the service says at start which limit it serves with.
serve: build-service
	mkdir -p data && VISTREL_SHOW_LIMIT=1 VISTREL_LOAD=data/vistrel $(BUILD)/vistrel -s -p $(PORT)

# Every test in an optimised build; then what exercises our C++ code (the
# unit and service tests, labelled so) under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the tests that drive concurrent clients
# once more under ThreadSanitizer. The clients' and the package's tests run
# in the first pass only: a sanitizer has nothing of ours to watch there.
test: test-release test-asan test-tsan

test-release: build photos-client
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON -DVISTREL_TESTS=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L 'unit|service'

# The lock annotations, checked by clang's thread-safety analysis: a lock
# rule broken in the service's code fails this build. The unit tests are
# built too, so that they keep compiling with clang.
UNIT_TESTS = $(basename $(notdir $(wildcard tests/*_test.cc)))

check-locks: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-locks -DCMAKE_BUILD_TYPE=Debug \
	  -DVISTREL_THREAD_SAFETY=ON -DVISTREL_TESTS=ON >/dev/null
	@cmake --build build-locks -j $(JOBS) --target vistrel_core vistrel $(UNIT_TESTS)

# The photo client's packages (clients/photos), installed again only when its
# lock file is newer than the installed copy. No package needs an install script.
# Of the system it needs Node.js and npm only.
PHOTOS := clients/photos

.PHONY: deps-photos
deps-photos:
	@bash scripts/install-deps.sh photos

photos-client: $(PHOTOS)/node_modules/.package-lock.json

$(PHOTOS)/node_modules/.package-lock.json: $(PHOTOS)/package-lock.json | deps-photos
	cd $(PHOTOS) && npm ci --ignore-scripts --no-audit --no-fund
	@touch $@

# The photos client's own .deb (this machine's architecture), checked by lintian when installed.
.PHONY: package-photos
package-photos: photos-client
	bash $(PHOTOS)/packaging/build-deb.sh $(BUILD)
	@if command -v lintian >/dev/null; then lintian $(BUILD)/vistrel-photos_*.deb; fi

# Benchmarks against a floor server built from the same HTTP library (not part of make test).
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVISTREL_BENCH=ON -DVISTREL_TESTS=OFF -DVISTREL_DBLIMIT=$(BENCH_DBLIMIT) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# Stores of ENTRIES entries (placeholder included, the largest first) filled
# over HTTP and measured against a numpy peer, the memory bandwidth and plain
# file I/O; then face-like and Gaussian stores of as many, searched by known
# people's and strangers' faces. BASELINE names other such binaries to
# measure side by side.
ENTRIES ?= 1000000 100000
BASELINE ?=
bench-large: deps
	@cmake -S . -B build-bench-large -DCMAKE_BUILD_TYPE=Release -DVISTREL_BENCH=ON -DVISTREL_DBLIMIT=$$(( $(firstword $(ENTRIES)) - 1 )) >/dev/null
	@cmake --build build-bench-large -j $(JOBS) --target vistrel scan_codes_bench face_codes_bench
	/usr/bin/python3 bench/large_store.py --bin build-bench-large/vistrel --entries $(ENTRIES) \
	  --codes-bench build-bench-large/bench/scan_codes_bench $(if $(BASELINE),--baseline $(BASELINE))
	/usr/bin/python3 bench/faces_large.py --bin build-bench-large/vistrel --entries $(ENTRIES) \
	  --codes-bench build-bench-large/bench/face_codes_bench $(if $(BASELINE),--baseline $(BASELINE))
	$(if $(wildcard $(PHOTOS)/node_modules/puppeteer-core),/usr/bin/python3 bench/photos_page_large.py --store build-bench-large/vistrel 51 --store build-bench-large/vistrel $(firstword $(ENTRIES)),@echo "photos page: not measured (make photos-client installs its browser driver)")

# libFuzzer targets, each for a bounded time (FUZZ_SECONDS).
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

# A .deb of the service (CPack), checked by lintian when it is installed
# (make deps installs it). It holds the binary of DBLIMIT. cpack builds
# nothing: the binary and the compressed man page and changelog are built here.
package: build-service
	@cmake --build $(BUILD) -j $(JOBS) --target vistrel_docs
	cd $(BUILD) && cpack -G DEB
	@if command -v lintian >/dev/null; then lintian $(BUILD)/vistrel_*.deb; fi

# The README's commands and both packages on a fresh Debian 12 root, built
# with mmdebstrap from a clone of the committed HEAD (scripts/fresh-check.sh;
# as root). JOBS and TEST_JOBS reach the root's make only when given (make
# exports what the command line sets).
fresh-check:
	bash scripts/fresh-check.sh

STYLED_SOURCES = $$(git ls-files 'src/*.h' 'src/*.cc' 'src/*.cpp' 'tests/*.cc' 'bench/*.cc' 'fuzz/*.h' 'fuzz/*.cc')

format:
	clang-format -i $(STYLED_SOURCES)

format-check: deps
	clang-format --dry-run --Werror $(STYLED_SOURCES)

lint: build
	bash scripts/lint.sh $(BUILD)

# Built by clang, which also checks the lock annotations of our code here.
test-tsan: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVISTREL_TSAN=ON -DVISTREL_THREAD_SAFETY=ON -DVISTREL_TESTS=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target vistrel
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(TEST_JOBS) -R 'e2e_test_(concurrency|people|hostile_http|hostile_files|stalled_console|crash_safety)'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-bench-large build-fuzz build-tsan build-locks
