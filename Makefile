# Thin wrapper: everything real lives in CMake and scripts/.
BUILD ?= build
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)
REPO ?= $(CURDIR)
RANGE ?=
BUDGET ?=
MODE ?=

.PHONY: configure build module test test-cpp test-python bench run clean

configure:
	@deps=$$(scripts/bootstrap | tail -n 1) && \
	if [ ! -f $(BUILD)/build.ninja ] || ! grep -qs "VORNASK_DEPS:.*=$$deps$$" $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DVORNASK_DEPS="$$deps" -DPython3_EXECUTABLE=$(PYTHON) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Python module alone: what run needs, without the tests and benchmarks.
module: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _vornask

test: build test-cpp test-python

test-cpp:
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The tests that spend their time asleep on deadlines run in a second process
# beside the others; their report follows the others' and either failing fails.
PYTEST = PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q -p no:cacheprovider
test-python:
	@log=$$(mktemp); trap 'rm -f "$$log"' EXIT; \
	$(PYTEST) -m waits tests/python >"$$log" 2>&1 & waits=$$!; \
	$(PYTEST) -m "not waits" tests/python; rest=$$?; \
	wait $$waits; w=$$?; cat "$$log"; [ $$rest -eq 0 ] && [ $$w -eq 0 ]

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

# The build's progress goes to standard error so that standard output is the document alone.
run:
	@$(MAKE) --no-print-directory module >&2
	@PYTHONPATH=$(BUILD)/python $(PYTHON) scripts/run_context "$(REPO)" "$(RANGE)" "$(BUDGET)" "$(MODE)"

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build directory of its own. Any finding fails the run. Python is not built
# with the sanitizers, so its module loads after the preloaded runtime, and
# the interpreter's own allocations are not counted as leaks. The C++ runtime
# is preloaded beside it: the interpreter links none, and a runtime loaded
# only with the module leaves the sanitizer no real __cxa_throw to forward the
# first exception to. VORNASK_SANITIZED tells the tests that every step runs
# several times slower and that peak memory is the sanitizer's.
ASAN_BUILD ?= build-asan
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_ENV := ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitize:
	@deps=$$(scripts/bootstrap | tail -n 1) && \
	if [ ! -f $(ASAN_BUILD)/build.ninja ] || ! grep -qs "VORNASK_DEPS:.*=$$deps$$" $(ASAN_BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DVORNASK_DEPS="$$deps" -DPython3_EXECUTABLE=$(PYTHON) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" \
	    -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" >/dev/null; \
	fi
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS)
	@$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1 VORNASK_SANITIZED=1 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(ASAN_BUILD)/python \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
