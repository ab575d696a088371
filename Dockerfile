# The service's container image, in two stages on Debian bookworm: the build stage installs
# the project's own build dependencies and compiles; the runtime stage holds only the two
# binaries, the shared libraries they load and the trusted roots for the upstream's TLS.
#
#   docker build -t quorbex-stats .
#   docker run -d -p 8080:8080 -e QUORBEX_API_KEY=... quorbex-stats
#
# With Podman, `podman build --format docker -t quorbex-stats .`: its default OCI format
# has no health check and drops the HEALTHCHECK below with a warning.

FROM debian:bookworm-slim AS build
WORKDIR /src
# The dependency step alone first, so that a change to the sources reuses this layer. The
# script's default group is the build of the two programs: no test or demo packages.
COPY scripts/deps.sh scripts/deps.sh
RUN bash scripts/deps.sh
COPY . .
# The release tree with the programs only (warnings as errors), without the demo's servers
# either; the install rules put the service and its health probe, stripped, under
# /out/usr/local/bin.
RUN cmake --preset programs -B /build -DQSTATS_DEMO=OFF \
 && cmake --build /build -j "$(nproc)" \
 && cmake --install /build --prefix /out/usr/local

FROM debian:bookworm-slim
# What the binaries load: libcurl4 (the OpenSSL build; it brings its own libraries), libssl3,
# libstdc++6 (the health probe's; already in the base image, named so that it stays) and
# libc. Boost is linked in statically, and so is the service's C++ runtime.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        ca-certificates libcurl4 libssl3 libstdc++6 \
 && rm -rf /var/lib/apt/lists/*
# A fixed numeric user and group, so that Kubernetes' runAsNonRoot can check them.
RUN groupadd --gid 10001 quorbex \
 && useradd --uid 10001 --gid 10001 --home-dir /nonexistent --no-create-home \
        --shell /usr/sbin/nologin quorbex
COPY --from=build /out/usr/local/bin/quorbex-stats /out/usr/local/bin/quorbex-stats-healthcheck \
     /usr/local/bin/
# The service reads an optional .env from here; mount one at /srv/quorbex-stats/.env, or
# better pass the settings as environment variables.
WORKDIR /srv/quorbex-stats
USER 10001:10001
EXPOSE 8080
# The probe reads PORT (and QUORBEX_LISTEN_HOST) as the service does and asks it for /health;
# no curl or wget here.
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
    CMD ["/usr/local/bin/quorbex-stats-healthcheck"]
ENTRYPOINT ["/usr/local/bin/quorbex-stats"]
