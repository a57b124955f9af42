# The two commands of the README: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test test-sanitize clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test again in a build with ASan and UBSan (build-sanitize/). Programs the tests start
# report below sanitizer-logs/; one that reported after its test had ended fails the run here.
SANITIZE_DIR ?= build-sanitize
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DTARN_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@rm -rf $(SANITIZE_DIR)/sanitizer-logs
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800
	@if find $(SANITIZE_DIR)/sanitizer-logs -type f ! -name lsan.supp | grep -q .; then \
	  find $(SANITIZE_DIR)/sanitizer-logs -type f ! -name lsan.supp -exec cat {} +; exit 1; fi

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
