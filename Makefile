# The two commands of the README: `make run` and `make test`. Both install what is missing, then
# configure and build with CMake and Ninja.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-browser test-sanitize bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD_DIR)

# Every C++ suite with ctest, then the browser tests.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-browser

# The browser tests: Playwright drives Debian's Chromium against a real tallwick-web of this build.
test-browser: build
	cd ui && TALLWICK_BUILD_DIR=$(abspath $(BUILD_DIR)) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx playwright test

# Scan and analysis benchmarks (a few minutes; needs about 2 GB in /tmp).
bench: build
	$(BUILD_DIR)/bench/analysis_bench
	$(BUILD_DIR)/bench/dashboard_bench
	$(BUILD_DIR)/bench/brief_bench
	bash bench/scan_bench.sh $(BUILD_DIR)
	bash bench/daily_run_bench.sh $(BUILD_DIR)
	bash bench/kill_soak.sh $(BUILD_DIR)
	bash bench/web_bench.sh $(BUILD_DIR)
	bash bench/scan_route_bench.sh $(BUILD_DIR)
	bash bench/record_bench.sh $(BUILD_DIR)
	bash bench/dashboard_draw_bench.sh $(BUILD_DIR)
	bash bench/window_bench.sh $(BUILD_DIR)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build tree.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLWICK_SANITIZE=ON -DTALLWICK_BUILD_BENCH=OFF -DTALLWICK_BUILD_UI=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# Every parser of outside input under libFuzzer (clang), FUZZ_SECONDS each (default 60); not in CI.
fuzz: deps
	bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz
