# The two set-up commands of README.md: `make demo` and `make test`.
# Both install what is missing, configure, build and run.
# Builds use every core; the tests mostly wait on child processes and
# sleeps, so the presets run eight at a time whatever the core count.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),-DDRAVO_WERROR=ON,)

# The release files of dist/ (README, "Shipping the wrapper"), for the
# targets named here: `make release RELEASE_TARGETS=x86_64` builds one.
RELEASE_TARGETS ?= x86_64 i686 aarch64
# A compiler that would stamp the time of the build takes the last
# commit's instead, so that a build from the same commit gives the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
empty :=
space := $(empty) $(empty)

.PHONY: deps demo test sanitize tsan build clean release release-test release-bench bench-peers fuzz fuzz-build fuzz-replay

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

# The missing cross packages stop the build here, named with the commands
# that install them, before any compiler runs.
release:
	@sh scripts/ensure_deps.sh release $(RELEASE_TARGETS)
	rm -f dist/wrapper_* dist/SHA256SUMS
	@for t in $(RELEASE_TARGETS); do \
	    cmake --preset release-$$t $(WERROR) >/dev/null && \
	    cmake --build --preset release-$$t -j $(JOBS) || exit 1; \
	done
	cd dist && sha256sum $$(ls wrapper_* | grep -v '\.debug$$') > SHA256SUMS
	@ls -l dist && cat dist/SHA256SUMS

# Each release binary run as shipped: the example job and end-to-end tests
# (aarch64 under qemu-aarch64-static), its crash report read back through
# its .debug copy, and a second build of the first target compared byte
# for byte.
release-test: release
	@sh scripts/ensure_deps.sh release-test $(RELEASE_TARGETS)
	cmake --preset release-test $(WERROR) "-DDRAVO_RELEASE_TARGETS=$(subst $(space),;,$(strip $(RELEASE_TARGETS)))" \
	    -DDRAVO_RELEASE_JOBS=$(JOBS) >/dev/null
	cmake --build --preset release-test -j $(JOBS)
	ctest --preset release-test

# Start-up of the x86_64 release binary against this machine's dynamic
# build, measured in one run; prints its figures.
release-bench: build
	$(MAKE) release RELEASE_TARGETS=x86_64
	build/default/bench/startup/startup_bench --release dist/wrapper_*_x86_64-pc-linux-gnu

# The engines side by side with their peers (bench/peers): its own build,
# with the peers' Debian packages, which nothing else needs.
bench-peers:
	@sh scripts/ensure_deps.sh bench-peers
	cmake --preset bench-peers $(WERROR) >/dev/null
	cmake --build --preset bench-peers -j $(JOBS)
	sh bench/peers/run.sh build/bench-peers

# The fuzz targets of fuzz/, built with clang in their own build; fuzz runs
# each for FUZZ_SECONDS, fuzz-replay runs every seed of their corpora once.
FUZZ_SECONDS ?= 60

fuzz-build:
	@sh scripts/ensure_deps.sh fuzz
	cmake --preset fuzz $(WERROR) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	sh fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-replay: fuzz-build
	sh fuzz/run.sh --replay build/fuzz

clean:
	rm -rf build dist
