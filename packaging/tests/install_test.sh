#!/usr/bin/env bash
# Installs the build into a fresh prefix, moves that prefix elsewhere, and checks what is there: the programs run
# from it, a project of someone else's builds against the installed Harbor and Ferry, and the desktop entry, the
# login entry, the units and the manual pages say what they must.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# expect FILE PATTERN: FILE has a line matching the extended regular expression PATTERN.
expect() {
    if [ ! -f "$1" ]; then
        fail "$1 is missing"
    elif ! grep -Eq -- "$2" "$1"; then
        fail "$1 has no line matching: $2"
    fi
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log" >&2
    exit 1
}
# The launcher entry opens voxrelay:// links with the program.
desktop=$prefix/share/applications/murmelo.desktop
expect "$desktop" '^MimeType=(.*;)?x-scheme-handler/voxrelay;'
expect "$desktop" '^Exec=murmelo %u$'
expect "$desktop" '^Icon=murmelo$'
[ -f "$prefix/share/icons/hicolor/scalable/apps/murmelo.svg" ] || fail "the application icon is not installed"
for icon in "$source"/data/icons/*.svg; do
    [ -f "$prefix/share/icons/hicolor/scalable/apps/$(basename "$icon")" ] || fail "icon $(basename "$icon") is missing"
done

# The system-wide login entry has the name the settings' "Open at login" writes in the user's folder, so that the
# user's entry replaces it, and starts the same program; shipped, it starts nobody.
autostart=$prefix/etc/xdg/autostart/murmelo.desktop
expect "$autostart" "^Exec=$prefix/bin/murmelo\$"
expect "$autostart" '^Hidden=true$'
expect "$autostart" '^X-GNOME-Autostart-enabled=false$'

user_unit=$prefix/lib/systemd/user/murmelo.service
expect "$user_unit" "^ExecStart=$prefix/bin/murmelo --headless\$"
expect "$user_unit" '^Restart=on-failure$'
expect "$user_unit" '^WantedBy=graphical-session.target$'
relay_unit=$prefix/lib/systemd/system/murmelo-relay.service
expect "$relay_unit" "^ExecStart=$prefix/bin/murmelo-relay --cert %d/fullchain.pem --key %d/privkey.pem \\\$MURMELO_RELAY_OPTIONS\$"
expect "$relay_unit" "^EnvironmentFile=-$prefix/etc/default/murmelo-relay\$"
expect "$relay_unit" "^LoadCredential=privkey.pem:$prefix/etc/murmelo-relay/privkey.pem\$"
expect "$relay_unit" '^DynamicUser=yes$'
expect "$prefix/etc/default/murmelo-relay" '^MURMELO_RELAY_OPTIONS="--listen [^"]+"$'
[ -d "$prefix/etc/murmelo-relay" ] || fail "the certificate folder $prefix/etc/murmelo-relay is missing"
# systemd's own reading of the units, where it is installed.
if command -v systemd-analyze >/dev/null; then
    for unit in "$user_unit" "$relay_unit"; do
        if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" >"$work/verify" 2>&1 ||
            grep -v -e 'Failed to connect' -e 'not supported' "$work/verify" | grep -q "$(basename "$unit")"; then
            fail "systemd-analyze finds fault with $(basename "$unit"): $(cat "$work/verify")"
        fi
    done
fi

# A manual page for every program, which man renders without a warning.
for page in man1/murmelo.1 man1/murmelo-send.1 man1/harbor-tool.1 man8/murmelo-relay.8; do
    file=$prefix/share/man/$page.gz
    if [ ! -f "$file" ]; then
        fail "manual page $page is missing"
        continue
    fi
    if ! warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >"$work/page"); then
        fail "man cannot render $page: $warnings"
    elif [ -n "$warnings" ]; then
        fail "man warns about $page: $warnings"
    elif ! grep -q "SYNOPSIS" "$work/page"; then
        fail "$page rendered without a synopsis"
    fi
done

# Headers of the libraries only: none of the tests' or the programs'.
for dir in "$prefix/include"/*; do
    case $(basename "$dir") in
    harbor | ferry) ;;
    *) fail "unexpected headers installed: $dir" ;;
    esac
done

# The installed tree must not lean on its place (nor on the build folder): its programs and libraries work from
# wherever it is moved. The units and the login entry name the programs' paths, and were checked where they were
# installed.
mv "$prefix" "$work/moved"
prefix=$work/moved
libdir=$(cd "$prefix" && find . -name 'libharbor.so.*' -type f | head -n 1 | xargs -r dirname)
[ -n "$libdir" ] || fail "libharbor is not installed"
libdir=$prefix/${libdir#./}

for program in murmelo murmelo-send harbor-tool murmelo-relay; do
    if [ ! -x "$prefix/bin/$program" ]; then
        fail "$program is not installed"
        continue
    fi
    if ! env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/$program" --help >"$work/help" 2>&1; then
        fail "$program --help failed: $(head -n 3 "$work/help")"
    elif ! grep -q "^Usage:" "$work/help"; then
        fail "$program --help printed no usage"
    fi
    # Its own libraries come from the prefix, never from the build folder.
    while read -r library _ path _; do
        if [ "$(dirname "$(realpath -m "$path")")" != "$(realpath "$libdir")" ]; then
            fail "$program loads $library from $path, not from $libdir"
        fi
    done < <(ldd "$prefix/bin/$program" | grep -E '^\s*lib(harbor|ferry)\.so')
done
if grep -rlIF "$build" "$prefix" >"$work/leaks"; then
    fail "installed files name the build folder: $(tr '\n' ' ' <"$work/leaks")"
fi

# Sealed by one installed program and opened by it again, under a key from a file.
key=$(head -c 32 /dev/urandom | base64)
echo "$key" >"$work/key"
dictation='{"id":"1b4e28ba-2fa1-4d2e-9c3b-000000000001","text":"hello","createdAt":1700000000000}'
if ! opened=$(echo "$dictation" | "$prefix/bin/harbor-tool" seal --key-file "$work/key" |
    "$prefix/bin/harbor-tool" open --key-file "$work/key" --type dictation); then
    fail "harbor-tool seal | open failed"
elif [ "$opened" != "$dictation" ]; then
    fail "harbor-tool opened $opened, sealed $dictation"
fi

# A project of someone else's finds both libraries from the prefix alone.
if ! cmake -S "$source/packaging/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 ||
    ! cmake --build "$work/consumer" -j2 >>"$work/consumer.log" 2>&1; then
    cat "$work/consumer.log" >&2
    fail "the consumer project does not build against the installed libraries"
elif ! "$work/consumer/consumer"; then
    fail "the consumer project's program failed"
fi
for name in Harbor Ferry; do
    expect "$libdir/cmake/$name/${name}Config.cmake" "find_dependency"
    expect "$libdir/cmake/$name/${name}ConfigVersion.cmake" "PACKAGE_VERSION"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install test: all checks passed"
