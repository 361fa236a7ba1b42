# make demo: install what is missing, build, run the demo.
# make test: install what is missing, build, run every test (C++ and Python).
PY      := .venv/bin/python
BUILD   := build
ASAN    := build-asan
JOBS    ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DPython3_EXECUTABLE=$(abspath $(PY))
# Let ccache reuse objects across clones of the repository in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build build-asan demo test test-cpp test-fuzz test-py test-cloud bench clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Decoders and parsers also run their randomised tests under ASan and UBSan.
build-asan: deps
	@test -f $(ASAN)/build.ninja || cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-fuzz: build-asan
	ASAN_OPTIONS=detect_leaks=0 scripts/run-fuzz.sh $(ASAN)

test-py: build
	PYTHONPATH=python $(PY) -m pytest -q tests/py

# The cloud stores' contract against local emulators; backends whose
# emulator is not installed skip.
test-cloud: build
	scripts/with-emulators.sh $(BUILD)/tests/cpp/korvel_storage_tests --gtest_brief=1 \
	  --gtest_filter='Backends/CloudStoreContract.*'

test: test-cpp test-fuzz test-py test-cloud

demo: build
	PYTHONPATH=python $(PY) examples/demo.py

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN) python/korvel/_lib*.so
