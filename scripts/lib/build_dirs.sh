# shellcheck shell=bash
# Where the scripts build, sourced by each of them before it changes folder. The plain build is MURMELO_BUILD_DIR
# (default: build/ in the checkout); the sanitizer, fuzzing and ThreadSanitizer builds sit beside it, named after
# it with -sanitize, -fuzz and -tsan. Nothing else is written into the checkout, so it may be read-only.

murmelo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
murmelo_build="${MURMELO_BUILD_DIR:-$murmelo_root/build}"
# A relative MURMELO_BUILD_DIR is taken from where the script was started, as any path argument would be.
[[ "$murmelo_build" = /* ]] || murmelo_build="$PWD/$murmelo_build"
murmelo_build="${murmelo_build%/}"
murmelo_build_sanitize="$murmelo_build-sanitize"
murmelo_build_fuzz="$murmelo_build-fuzz"
murmelo_build_tsan="$murmelo_build-tsan"

# The plain build's options, the same for every script that makes it, so that one script never reconfigures
# (and so rebuilds) what another configured.
murmelo_plain_options=(-DMURMELO_WERROR=ON)

# Configures the plain build unless it is configured already, then builds TARGET... (everything when none).
murmelo_build_plain() {
    if [[ ! -f "$murmelo_build/CMakeCache.txt" ]]; then
        cmake -S "$murmelo_root" -B "$murmelo_build" -G Ninja "${murmelo_plain_options[@]}" >/dev/null
    fi
    if (($#)); then
        cmake --build "$murmelo_build" --target "$@"
    else
        cmake --build "$murmelo_build"
    fi
}
