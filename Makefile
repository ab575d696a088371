# Every target installs what is missing first (scripts/deps.sh), so a fresh Debian
# machine needs nothing but `make demo` or `make test`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BIN := build/release/quorbex-stats

.PHONY: deps test-deps build test asan tsan fuzz soak run demo bench install deb deb-check format format-check tidy clean

deps:
	@bash scripts/deps.sh

# What the tests need beyond the build: Prometheus's server and promtool.
test-deps: deps
	@bash scripts/deps.sh tests

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Without Chromium the browser tests are skipped; ctest lists them as such, and this says why.
BROWSER_NOTE = @command -v chromium >/dev/null || command -v chromium-browser >/dev/null || \
	[ -n "$$QSTATS_CHROMIUM" ] || echo "note: Chromium is not installed, so the browser tests \
	were skipped; \`bash scripts/deps.sh browser\` installs it."

test: build test-deps
	ctest --preset default -j $(JOBS)
	$(BROWSER_NOTE)

asan: test-deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	$(BROWSER_NOTE)

tsan: test-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	$(BROWSER_NOTE)

# FUZZ_SECONDS bounds each target's run.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# SOAK_SECONDS bounds the soak: mixed traffic over a flapping upstream (not run in CI).
SOAK_SECONDS ?= 300
soak: build
	QSTATS_SOAK_SECONDS=$(SOAK_SECONDS) build/release/tests/soak

run: build
	$(BIN)

demo: build
	bash scripts/demo.sh

# The load benchmark against nginx and the micro-benchmarks; a few minutes, loopback only.
bench: deps
	@bash scripts/deps.sh bench
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	bash scripts/bench.sh

install: build
	cmake --install build/release --prefix $(PREFIX)

# The Debian package, build/deb/quorbex-stats_<version>-<revision>_<arch>.deb, made by CPack
# from the release build's programs (contrib/debian/package.cmake).
deb: deps
	@bash scripts/deps.sh deb
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target quorbex-stats quorbex-stats-healthcheck
	rm -f build/deb/quorbex-stats_*.deb
	cpack --config build/release/CPackConfig.cmake -B build/deb

# lintian, systemd-analyze and a fresh Debian 12 chroot over that package: installs, runs,
# reinstalls and purges it (needs root and the Debian mirror; a few minutes).
deb-check: deb
	cmake --build --preset default -j $(JOBS) --target test-upstream
	bash scripts/deb-check.sh

# The committed .clang-format over every C++ file that git tracks (generated tables excepted:
# they are .inc files). format-check changes nothing and fails on the first difference.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format: deps
	clang-format-14 -i $(FORMAT_FILES)

format-check: deps
	clang-format-14 --dry-run -Werror $(FORMAT_FILES)

# The naming rule of .clang-tidy, checked by clang-tidy-14 over src/ with the release
# configuration's compile database; fails on the first finding. JOBS files at a time.
tidy: deps
	@bash scripts/deps.sh tidy
	JOBS=$(JOBS) bash scripts/tidy.sh

clean:
	rm -rf build
