# The two set-up commands of README.md: `make demo` and `make test`.
# Both install what is missing, configure, build and run.
# Builds use every core; the tests mostly wait on child processes and
# sleeps, so the presets run eight at a time whatever the core count.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),-DDRAVO_WERROR=ON,)

.PHONY: deps demo test sanitize tsan build clean

deps:
	@sh scripts/ensure_deps.sh

build: deps
	cmake --preset default $(WERROR) >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	@sh scripts/demo.sh build/default

test: build
	ctest --preset default

sanitize: deps
	cmake --preset sanitize $(WERROR) >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

tsan: deps
	cmake --preset tsan $(WERROR) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -L tsan

clean:
	rm -rf build
