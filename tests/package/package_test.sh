#!/usr/bin/env bash
# The Debian package as Debian's own tools judge it. Makes the package from
# this build tree (cpack, into WORK_DIR: the build tree itself is left as it
# is), then checks that
#   - lintian --pedantic finds no error (E:) and no warning (W:);
#   - it holds exactly the files listed below;
#   - desktop-file-validate and appstreamcli accept its desktop entry and
#     AppStream metadata, which name this version and release date, as the
#     changelog does;
#   - its programs are the ones this build made (same build id), and each
#     starts from the unpacked package.
# Exit status 77 (skipped) without the tools, and in a sanitizer build.
#
#   package_test.sh BUILD_DIR WORK_DIR CPACK VERSION SANITIZE KV5FLASH KV5_DOCK_SIM KV5FLASHUPLOAD
#
# The package's version is VERSION (the project's) and, after a '-', the
# Debian revision that CPackConfig.cmake names.
set -uo pipefail

if [ $# -ne 8 ]; then
    echo "usage: $0 BUILD_DIR WORK_DIR CPACK VERSION SANITIZE KV5FLASH KV5_DOCK_SIM KV5FLASHUPLOAD" >&2
    exit 2
fi
build_dir=$1 work=$2 cpack=$3 version=$4 sanitize=$5
declare -A built=([kv5flash]=$6 [kv5-dock-sim]=$7 [KV5FlashUpload]=$8)

if [ -n "$sanitize" ]; then
    echo "SKIP: sanitizer build (KV5_SANITIZE=$sanitize); the package is checked in the default build"
    exit 77
fi
missing=()
for tool in "$cpack" dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian desktop-file-validate appstreamcli readelf; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "SKIP: needs ${missing[*]} (scripts/install-deps.sh installs them)"
    exit 77
fi

revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
if [ -z "$revision" ]; then
    echo "FAIL: $build_dir/CPackConfig.cmake names no Debian revision (CPACK_DEBIAN_PACKAGE_RELEASE)"
    exit 1
fi
debian_version=$version-$revision

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

umask 022
rm -rf "$work"
mkdir -p "$work"

# --- the package ----------------------------------------------------------
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
debs=("$work"/cpack/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    cat "$work/cpack.log"
    echo "FAIL: cpack made ${#debs[@]} packages: ${debs[*]}"
    exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes," \
    "Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
[ "$(dpkg-deb -f "$deb" Package)" = kv5flashupload ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$debian_version" ] ||
    fail "Version: $(dpkg-deb -f "$deb" Version), not $debian_version"

# --- lintian --------------------------------------------------------------
echo "--- lintian --pedantic --display-info"
lintian --pedantic --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
status=$?
grep -v '^running with root privileges' "$work/lintian.log"
if [ $status -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.log"; then
    fail "lintian reports errors or warnings (exit status $status); lintian --info explains each tag"
fi

# --- what it holds --------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
expected=(
    usr/bin/KV5FlashUpload
    usr/bin/kv5-dock-sim
    usr/bin/kv5flash
    usr/lib/udev/rules.d/70-kv5-docks.rules
    usr/share/applications/kv5flashupload.desktop
    usr/share/bash-completion/completions/kv5flash
    usr/share/doc/kv5flashupload/changelog.Debian.gz
    usr/share/doc/kv5flashupload/copyright
    usr/share/icons/hicolor/256x256/apps/kv5flashupload.png
    usr/share/icons/hicolor/scalable/apps/kv5flashupload.svg
    usr/share/kv5flash/kv5-docks.conf
    usr/share/lintian/overrides/kv5flashupload
    usr/share/man/man1/KV5FlashUpload.1.gz
    usr/share/man/man1/kv5-dock-sim.1.gz
    usr/share/man/man1/kv5flash.1.gz
    usr/share/metainfo/io.github.kv5flashupload.KV5FlashUpload.metainfo.xml
    usr/share/zsh/vendor-completions/_kv5flash
)
held=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$held" != "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]; then
    fail "the package's files differ from the list (< expected, > held):"
    diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(echo "$held")
fi

# --- desktop entry, AppStream metadata, changelog -------------------------
echo "--- desktop-file-validate, appstreamcli validate --no-net"
for desktop in "$root"/usr/share/applications/*.desktop; do
    out=$(desktop-file-validate "$desktop" 2>&1)
    [ $? -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate $(basename "$desktop"): $out"
done
metainfo=$root/usr/share/metainfo/io.github.kv5flashupload.KV5FlashUpload.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $(basename "$metainfo")"
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree (desktop entry, icon, metadata together)"

zcat "$root/usr/share/doc/kv5flashupload/changelog.Debian.gz" >"$work/changelog" || fail "changelog.Debian.gz"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
changelog_date=$(date -u -d "$(dpkg-parsechangelog -l "$work/changelog" -S Date)" +%F)
[ "$changelog_version" = "$debian_version" ] ||
    fail "the changelog's newest entry is $changelog_version, the package $debian_version"
grep -q "<release version=\"$version\" date=\"$changelog_date\"/>" "$metainfo" ||
    fail "the AppStream metadata's release is not $version of $changelog_date: $(grep '<release ' "$metainfo")"

# --- the programs ---------------------------------------------------------
echo "--- the programs"
build_id() { readelf -n "$1" 2>/dev/null | awk '/Build ID:/ { print $3 }'; }
for program in "${!built[@]}"; do
    packaged=$root/usr/bin/$program
    [ -x "$packaged" ] || continue # listed above as missing
    id=$(build_id "$packaged")
    if [ -z "$id" ] || [ "$id" != "$(build_id "${built[$program]}")" ]; then
        fail "usr/bin/$program (build id '$id') is not this build's ${built[$program]}"
    fi
done
# Program, argument, the first line it prints. KV5FlashUpload has no
# --version: its help, answered before it opens a window, shows it starts.
runs=(
    "kv5flash|--version|kv5flash $version"
    "kv5-dock-sim|--version|kv5-dock-sim $version"
    "KV5FlashUpload|--version|KV5FlashUpload $version"
)
mkdir -p "$work/home"
for run in "${runs[@]}"; do
    IFS='|' read -r program argument want <<<"$run"
    out=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=offscreen \
        timeout 60 "$root/usr/bin/$program" "$argument" 2>&1)
    status=$?
    echo "$program $argument: $(head -n 1 <<<"$out")"
    [ $status -eq 0 ] && [ "$(head -n 1 <<<"$out")" = "$want" ] ||
        fail "$program $argument from the package: exit status $status, printed: $out"
done

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed; the package and its unpacked files are in $work"
    exit 1
fi
rm -rf "$work"
echo "the package passes"
