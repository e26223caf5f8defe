# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/nivaloe; else \
	  echo "[nvs] aucun affichage : la page est servie pour un navigateur par nivaloe-host"; \
	  ./$(BUILD)/nivaloe-host serve; fi

test: build
	bash scripts/run-tests.sh $(BUILD)

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

deps:
	bash scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
