# make demo: install what is missing, build the Python module, run the demo.
# make test: install what is missing, build, run every test (C++ and Python),
#            type-check the examples, build and check the wheel; prints each
#            stage's wall time and CPU seconds at the end.
PY      := .venv/bin/python
BUILD   := build
ASAN    := build-asan
WHEEL_BUILD := build-wheel
JOBS    ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DPython3_EXECUTABLE=$(abspath $(PY))
# Let ccache reuse objects across clones of the repository in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The tests start Python hundreds of times, and each start imports numpy
# (through pyarrow), whose OpenBLAS starts a busy-waiting thread per core:
# half a CPU-second per start, a quarter of test-py's CPU time. The tests'
# arrays are small; one thread serves them.
test test-cpp test-fuzz test-py test-types test-cloud test-wheel: export OPENBLAS_NUM_THREADS := 1

.PHONY: all deps deps-cloud configure module develop build build-asan demo test test-cpp \
	test-fuzz test-py test-types test-cloud wheel test-wheel bench compare clean

all: build

deps:
	@scripts/install-deps.sh

# The storage emulators of test-cloud.
deps-cloud: deps
	@scripts/install-deps.sh --emulators

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The Python module alone: no test or benchmark object.
module: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvel_lib

# Makes the source tree's package importable from .venv (as an editable
# install would): `.venv/bin/python my_script.py` then imports korvel.
develop: module
	@scripts/develop.sh

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The randomised decoder and parser tests (files named *_fuzz_test.cpp)
# under ASan and UBSan: the engine and those files only.
build-asan: deps
	@test -f $(ASAN)/build.ninja || cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-fuzz: build-asan
	ASAN_OPTIONS=detect_leaks=0 scripts/run-fuzz.sh $(ASAN) $(JOBS)

test-py: build
	PYTHONPATH=python $(PY) -m pytest -q tests/py

# The examples type-check against the package's stubs (settings in
# pyproject.toml), and the stubs match the built module's names and
# signatures.
test-types: module
	$(PY) -m mypy
	PYTHONPATH=python $(PY) -m mypy.stubtest --mypy-config-file pyproject.toml korvel._lib

# The cloud stores' contract against local emulators; backends whose
# emulator is not installed skip.
test-cloud: build deps-cloud
	scripts/with-emulators.sh $(BUILD)/tests/cpp/korvel_storage_tests --gtest_brief=1 \
	  --gtest_filter='Backends/CloudStoreContract.*'

# The abi3 wheel in dist/, with every shared library it needs inside except
# the interpreter's, the C/C++ runtime and pyarrow's Arrow and Parquet.
wheel: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) scripts/build-wheel.sh $(WHEEL_BUILD) dist

# Installs the wheel into a new virtual environment, runs the demo there and
# checks how the installed module's libraries resolve.
test-wheel: wheel
	@scripts/check-wheel.sh dist $(WHEEL_BUILD)/venv

test: deps
	@MAKE="$(MAKE)" scripts/timed-stages.sh build test-cpp build-asan test-fuzz test-py test-types test-wheel test-cloud

demo: develop
	PYTHONPATH=python $(PY) examples/demo.py

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvel_benches
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# korvel beside the peer embedded systems (bench/compare/); the peers live in
# their own environment, never in korvel's. COMPARE_FLAGS: --size N (1e6,
# 3e6 ...: N persons, 10 N edges; default 1e5), --sizes 1e6,3e6 (both in one
# run, with their growth), --data DIR (a data set made earlier), --runs N,
# --skip-peers, --skip-korvel --out peers.json (the peers alone, once) and
# --peers-from peers.json (korvel against those figures, marked as such).
COMPARE_VENV := $(BUILD)/compare-venv
$(COMPARE_VENV)/.installed: bench/compare/requirements-peers.txt
	@test -x $(COMPARE_VENV)/bin/python || $(PY) -m venv $(COMPARE_VENV)
	$(COMPARE_VENV)/bin/pip install -q -r $<
	@touch $@

compare: module $(COMPARE_VENV)/.installed
	PYTHONPATH=python $(PY) bench/compare/compare.py --peers-python $(COMPARE_VENV)/bin/python $(COMPARE_FLAGS)

clean:
	rm -rf $(BUILD) $(ASAN) $(WHEEL_BUILD) dist python/korvel/_lib*.so
