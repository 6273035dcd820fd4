#!/usr/bin/env bash
# `cmake --install` of this build into a fresh prefix (with a space in it,
# as a home folder may have): the desktop entry's Exec resolves to the
# installed binary, which runs; the extension's settings schema is compiled
# at install time, not taken from the build (a build of the binary alone, as
# scripts/run makes, installs too); the install manifest lists what to
# remove.
set -uo pipefail
build=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

tmp=$(mktemp -d /tmp/mivra-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/my prefix"
# What the build made for its own tests is not what gets installed: the
# install rules never name the build's compiled schema.
if grep -q "$build/data/gnome-shell-extension/schemas/gschemas.compiled" \
    "$build/data/cmake_install.cmake"; then
    fail "installing needs the schema compiled in the build"
fi

if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "cmake --install into '$prefix'"
    exit 1
fi

entry="$prefix/share/applications/mivra-grammar.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
# The entry file's string escapes first (\\ is one backslash), then the
# Exec key's quoting.
program=$(python3 - "$exec_line" <<'PY'
import shlex, sys
value = sys.argv[1].replace("\\\\", "\x00").replace("\x00", "\\")
print(shlex.split(value)[0])
PY
)
[ "$program" = "$prefix/bin/mivra-grammar" ] ||
    fail "Exec names '$program', not the installed '$prefix/bin/mivra-grammar' (Exec=$exec_line)"
[ -x "$program" ] || fail "Exec's program '$program' is not an executable file"
if ! ASAN_OPTIONS=detect_leaks=0 "$program" --help >"$tmp/help.txt" 2>&1; then
    fail "the installed binary does not run: $(cat "$tmp/help.txt")"
fi
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
fi

schema_dir=$(find "$prefix" -path '*mivra-grammar@mivra/schemas' -type d -print -quit)
[ -n "$schema_dir" ] || fail "no extension schema folder under the prefix"
[ -f "$schema_dir/gschemas.compiled" ] || fail "the schema was not compiled at install time"
[ -f "$prefix/share/icons/hicolor/scalable/apps/mivra-grammar.svg" ] || fail "no icon"

# Everything installed is listed in the manifest, the compiled schema too,
# so removing the listed files removes the install.
manifest="$build/install_manifest.txt"
while IFS= read -r f || [ -n "$f" ]; do rm -f "$f"; done <"$manifest"
left=$(find "$prefix" -type f | head -5)
[ -z "$left" ] || fail "files the manifest does not list: $left"

[ "$failures" -eq 0 ] && echo "install: all checks passed"
exit "$failures"
