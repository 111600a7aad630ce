# The README's two commands are `make demo` and `make test`; both set up what they need.
PYTHON    := /usr/bin/python3
BUILD_DIR := build
JOBS      := $(shell nproc)
export PYTHONPATH := $(CURDIR)/python

.PHONY: all deps configure build test test-cpp test-python demo bench clean

all: build

deps:
	@bash scripts/deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	$(PYTHON) -m pytest -q -ra tests

# C++ first, then pytest, whose summary line is the last thing printed.
test: test-cpp test-python

demo: build
	$(PYTHON) examples/demo.py

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR) python/varnu/_native*.so python/varnu/_interchange_native*.so
