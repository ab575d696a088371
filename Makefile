# Every target installs what it needs that is missing first (scripts/deps.sh with the groups
# it names), so a fresh Debian machine needs nothing but `make demo` or `make test`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD := build/release
BIN := $(BUILD)/quorbex-stats

.PHONY: deps test-deps build test asan tsan fuzz soak run demo bench install deb deb-check \
	format format-check tidy fresh-check clean

# What the build of the service and its probe needs.
deps:
	@bash scripts/deps.sh

# What the tests need beyond it: GoogleTest, Prometheus's server and promtool, Node.js...
test-deps:
	@bash scripts/deps.sh tests

# The whole release tree: the programs, the tests and the micro-benchmarks.
build: test-deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The programs that `make run`, `make demo` and `make install` run, and only those, built in
# the release tree. A tree not configured yet is configured without the tests and the
# micro-benchmarks (the programs preset), so that neither GoogleTest nor Google Benchmark is
# needed; one that `make test` configured keeps them, and is not reconfigured.
define build-programs
	@[ -f $(BUILD)/build.ninja ] || cmake --preset programs
	cmake --build --preset default -j $(JOBS) --target $(1)
endef

# Without Chromium the browser tests are skipped; ctest lists them as such, and this says why.
BROWSER_NOTE = @command -v chromium >/dev/null || command -v chromium-browser >/dev/null || \
	[ -n "$$QSTATS_CHROMIUM" ] || echo "note: Chromium is not installed, so the browser tests \
	were skipped; \`bash scripts/deps.sh browser\` installs it."

# A failed fetch of the dashboard check's npm packages stops nothing outside CI
# (scripts/npm-fetch.sh); ctest lists that check as skipped, and this says why.
NPM_MODULES = $${NPM_DIR:-build/npm}/node_modules
NPM_NOTE = @[ -f "$(NPM_MODULES)/typescript/lib/tsc.js" ] && \
	[ -f "$(NPM_MODULES)/@grafana/schema/package.json" ] || echo "note: the npm packages \
	TypeScript and @grafana/schema could not be fetched, so the dashboard's type check was \
	skipped; \`bash scripts/npm-fetch.sh\` says why and fetches them."

test: build
	ctest --preset default -j $(JOBS)
	$(BROWSER_NOTE)
	$(NPM_NOTE)

asan: test-deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	$(BROWSER_NOTE)
	$(NPM_NOTE)

tsan: test-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	$(BROWSER_NOTE)
	$(NPM_NOTE)

# FUZZ_SECONDS bounds each target's run.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# SOAK_SECONDS bounds the soak: mixed traffic over a flapping upstream (not run in CI).
SOAK_SECONDS ?= 300
soak: build
	QSTATS_SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/soak

run:
	@bash scripts/deps.sh run
	$(call build-programs,quorbex-stats)
	$(BIN)

demo:
	@bash scripts/deps.sh demo
	$(call build-programs,quorbex-stats test-upstream static-site)
	bash scripts/demo.sh

# The load benchmark against nginx and the micro-benchmarks; a few minutes, loopback only.
bench:
	@bash scripts/deps.sh tests bench
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	bash scripts/bench.sh

# The install rules strip the two programs (CMakeLists.txt).
install:
	@bash scripts/deps.sh run
	$(call build-programs,quorbex-stats quorbex-stats-healthcheck)
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, build/deb/quorbex-stats_<version>-<revision>_<arch>.deb, made by CPack
# from the release tree's programs (contrib/debian/package.cmake).
deb:
	@bash scripts/deps.sh deb
	$(call build-programs,quorbex-stats quorbex-stats-healthcheck)
	rm -f build/deb/quorbex-stats_*.deb
	cpack --config $(BUILD)/CPackConfig.cmake -B build/deb
	@for deb in build/deb/quorbex-stats_*.deb; do \
		echo "deb: $$deb, $$(stat -c %s "$$deb") bytes, installed size $$(dpkg-deb -f "$$deb" Installed-Size) KiB"; \
		echo "deb: Depends: $$(dpkg-deb -f "$$deb" Depends)"; \
	done

# lintian, systemd-analyze and a fresh Debian 12 chroot over that package: installs, runs,
# reinstalls and purges it (needs root and the Debian mirror; a few minutes).
deb-check: deb
	$(call build-programs,test-upstream)
	bash scripts/deb-check.sh

# The committed .clang-format over every C++ file that git tracks (generated tables excepted:
# they are .inc files). format-check changes nothing and fails on the first difference.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	@bash scripts/deps.sh format
	clang-format-14 -i $(FORMAT_FILES)

format-check:
	@bash scripts/deps.sh format
	clang-format-14 --dry-run -Werror $(FORMAT_FILES)

# The naming rule of .clang-tidy, checked by clang-tidy-14 over src/ with the release
# configuration's compile database; fails on the first finding. JOBS files at a time.
tidy:
	@bash scripts/deps.sh tidy
	JOBS=$(JOBS) bash scripts/tidy.sh

# `make demo` and `make test` on a fresh Debian 12 chroot, from a clone of HEAD (root only).
fresh-check:
	JOBS=$(JOBS) bash scripts/fresh-check.sh

clean:
	rm -rf build
