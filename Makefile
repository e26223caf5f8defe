# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean fuzz bench

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/nivaloe; else \
	  echo "[nvs] aucun affichage : la page est servie pour un navigateur par nivaloe-host"; \
	  ./$(BUILD)/nivaloe-host serve; fi

test: build fuzz
	bash scripts/check-layers.sh
	bash scripts/run-tests.sh $(BUILD)

# Benchmarks (not part of the tests): builds, then runs each of them.
bench: build
	for b in $(BUILD)/bench/nvs_bench_*; do "$$b" || exit 1; done

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

deps:
	bash scripts/install-deps.sh

# libFuzzer targets (clang, sanitizers), each run for a bounded number of inputs; part of `make test`.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVS_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target nvs_fuzzers
	ctest --test-dir build-fuzz --output-on-failure -L fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-fuzz
