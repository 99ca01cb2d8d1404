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

test-python:
	@PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

# The build's progress goes to standard error so that standard output is the document alone.
run:
	@$(MAKE) --no-print-directory module >&2
	@PYTHONPATH=$(BUILD)/python $(PYTHON) scripts/run_context "$(REPO)" "$(RANGE)" "$(BUDGET)" "$(MODE)"

clean:
	rm -rf $(BUILD)
