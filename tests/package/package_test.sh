#!/usr/bin/env bash
# Checks of the Debian package, built with CPack from the build tree given as the second argument into a
# folder of the test's own. The first argument picks the check:
#   contents   control fields, maintainer scripts, the file list with modes and owners, the systemd unit
#   lifecycle  install, reinstall, remove and purge into a throw-away root with dpkg --root
#   lintian    lintian finds no error
# Exit status 77 when a tool the check needs is missing (scripts/setup installs them all).
set -euo pipefail

check=${1:?check name}
build=$(cd "${2:?build directory}" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
failures=0

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
    done
}
need cpack dpkg dpkg-deb dpkg-shlibdeps

work=$(mktemp -d "${TMPDIR:-/tmp}/vok-package-$check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Reads a cached value of the build's configuration.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
# A cross build names its target's architecture; a native one is this machine's.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
[ -x "$build/vokagent" ] || { echo "FAIL: $build/vokagent is not built" >&2; exit 1; }

build_package() {
    # dpkg-shlibdeps reads a cross-built binary with the target's objdump.
    DEB_HOST_ARCH=$arch cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
    local debs=("$work"/out/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
    deb=${debs[0]}
}

expect_eq() {  # what, expected, actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

mode_of() { stat -c %a "$1"; }

check_contents() {
    build_package
    expect_eq "file name" "vokagent_${version}_${arch}.deb" "$(basename "$deb")"

    # Control fields.
    field() { dpkg-deb -f "$deb" "$1"; }
    expect_eq Package vokagent "$(field Package)"
    expect_eq Version "$version" "$(field Version)"
    expect_eq Architecture "$arch" "$(field Architecture)"
    expect_eq Section admin "$(field Section)"
    expect_eq Priority optional "$(field Priority)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    [ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no extended part"
    local depends
    depends=$(field Depends)
    # Libraries found by dpkg-shlibdeps from the binary itself, and the programs the agent runs (bash and
    # dpkg are essential, so they carry a version).
    local versioned=' \(>= [^)]+\)'
    for dep in "libc6$versioned" "libstdc\+\+6$versioned" "libssl3$versioned" "libboost-url1\.81\.0$versioned" \
               sudo "bash$versioned" "dpkg$versioned" apt; do
        sed 's/, /\n/g' <<<"$depends" | grep -Eqx "$dep" || fail "Depends lacks /$dep/: $depends"
    done

    # Maintainer scripts: present, executable, valid shell.
    dpkg-deb -e "$deb" "$work/control"
    for script in postinst prerm postrm; do
        [ -f "$work/control/$script" ] || { fail "no $script"; continue; }
        expect_eq "$script mode" 755 "$(mode_of "$work/control/$script")"
        sh -n "$work/control/$script" || fail "$script is not valid sh"
    done
    [ -s "$work/control/md5sums" ] || fail "no md5sums"

    # The file list: exactly these files, owned by root, with these modes; nothing under /usr/local (the
    # agent's directory is made by postinst, since /usr/local is the administrator's).
    dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner -f - |
        awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/files"
    cat >"$work/expected" <<EOF
-rw-r--r-- 0/0 ./usr/lib/systemd/system/vokagent.service
-rwxr-xr-x 0/0 ./usr/bin/vokagent
-rw-r--r-- 0/0 ./usr/share/doc/vokagent/README.md
-rw-r--r-- 0/0 ./usr/share/doc/vokagent/changelog.gz
-rw-r--r-- 0/0 ./usr/share/doc/vokagent/copyright
-rw-r--r-- 0/0 ./usr/share/doc/vokagent/examples/update_service.sh
-rw-r--r-- 0/0 ./usr/share/man/man8/vokagent.8.gz
EOF
    sort -k3 -o "$work/expected" "$work/expected"
    diff -u "$work/expected" "$work/files" || fail "file list differs (- expected, + packaged)"
    dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner -f - | awk '$1 ~ /^d/ { print $1, $2, $6 }' |
        grep -v '^drwxr-xr-x 0/0 ' && fail "a directory with another mode or owner than 0755 root"

    # The packaged binary is stripped of its symbols and debug information.
    dpkg-deb -x "$deb" "$work/tree"
    if command -v readelf >/dev/null; then
        ! readelf -S "$work/tree/usr/bin/vokagent" | grep -Eq '\.(symtab|debug_info)' || fail "binary is not stripped"
    fi

    # The changelog's top entry names the package's version.
    expect_eq "changelog version" "vokagent ($version)" \
        "$(gzip -dc "$work/tree/usr/share/doc/vokagent/changelog.gz" | head -n1 | cut -d' ' -f1-2)"

    # The unit starts the packaged binary and lets installation jobs outlive a stop of the agent.
    local unit="$work/tree/usr/lib/systemd/system/vokagent.service"
    local exec
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -x "$work/tree$exec" ] || fail "ExecStart=$exec is not a packaged executable"
    expect_eq KillMode process "$(sed -n 's/^KillMode=//p' "$unit")"
    local stop
    stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
    [ -n "$stop" ] && [ "$stop" -ge 75 ] || fail "TimeoutStopSec='$stop' is shorter than the agent's longest stop"
    expect_eq WantedBy multi-user.target "$(sed -n 's/^WantedBy=//p' "$unit")"
    # systemd waits for the agent's READY=1 and restarts an agent whose main loop stops feeding the watchdog.
    expect_eq Type notify "$(sed -n 's/^Type=//p' "$unit")"
    [ -n "$(sed -n 's/^WatchdogSec=\([1-9][0-9]*\)s\?$/\1/p' "$unit")" ] || fail "no WatchdogSec"

    if command -v systemd-analyze >/dev/null; then
        # A copy whose ExecStart points into the extracted tree, checked against this machine's units.
        # systemd-analyze only warns (status 0) about settings it cannot parse: any output is a failure.
        sed "s|^ExecStart=$exec|ExecStart=$work/tree$exec|" "$unit" >"$work/vokagent.service"
        systemd-analyze verify --man=no --generators=no "$work/vokagent.service" >"$work/verify.log" 2>&1 ||
            fail "systemd-analyze verify"
        if [ -s "$work/verify.log" ]; then
            cat "$work/verify.log" >&2
            fail "systemd-analyze verify complained"
        fi
    else
        echo "note: systemd-analyze is not installed; unit not verified"
    fi
}

check_lifecycle() {
    [ "$(id -u)" -eq 0 ] || skip "installing into a throw-away root with dpkg --root needs root"
    need deb-systemd-helper
    build_package

    # What this machine has at the paths the package uses; it must be the same at the end.
    host_state() {
        for p in /usr/bin/vokagent /usr/lib/systemd/system/vokagent.service /usr/local/etc/vok \
                 /etc/systemd/system/multi-user.target.wants/vokagent.service \
                 /var/lib/systemd/deb-systemd-helper-enabled/vokagent.service.dsh-also; do
            stat -c '%n %a %s %Y' "$p" 2>/dev/null || echo "$p absent"
        done
        dpkg-query -W -f='${Status}\n' vokagent 2>/dev/null || echo "vokagent not known"
    }
    host_state >"$work/host.before"

    local root="$work/root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    # A package of another architecture installs there as a foreign one (its programs are never run).
    printf '%s\n' "$(dpkg --print-architecture)" "$arch" | sort -u >"$root/var/lib/dpkg/arch"
    # The maintainer scripts run outside a chroot (the throw-away root has no shell) and take every path
    # relative to DPKG_ROOT, which dpkg sets to the root.
    dpkgr() {
        dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-depends "$@" \
            >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; echo "FAIL: dpkg $*" >&2; exit 1; }
    }
    local dir="$root/usr/local/etc/vok/vokagent"
    local wants="$root/etc/systemd/system/multi-user.target.wants/vokagent.service"
    status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' vokagent 2>/dev/null || true; }

    # First installation: files where the README says, the agent's directory private, the unit enabled.
    dpkgr -i "$deb"
    expect_eq "status after install" "install ok installed" "$(status)"
    [ -x "$root/usr/bin/vokagent" ] || fail "no /usr/bin/vokagent"
    [ -f "$root/usr/lib/systemd/system/vokagent.service" ] || fail "no /usr/lib/systemd/system/vokagent.service"
    [ -d "$dir" ] || fail "no $dir after install"
    expect_eq "agent directory mode" 700 "$(mode_of "$dir" 2>/dev/null)"
    expect_eq "agent directory owner" 0:0 "$(stat -c %u:%g "$dir" 2>/dev/null)"
    expect_eq "enabled through" /usr/lib/systemd/system/vokagent.service "$(readlink "$wants" || true)"

    # The operator's files and the agent's own.
    printf 'org.token.text\n' >"$dir/org_token"
    printf 'device.token.text' >"$dir/device_token"
    printf '#!/bin/sh\n' >"$dir/update_service.sh"
    printf 'package' >"$dir/tool_2.1_amd64.deb"
    chmod 0600 "$dir/org_token" "$dir/device_token"
    chmod 0700 "$dir/update_service.sh"
    ls -la "$dir" >"$work/dir.before"

    # An upgrade (the same version again runs the upgrade path of every script) and a removal keep the
    # directory and everything in it as it was.
    dpkgr -i "$deb"
    ls -la "$dir" | diff -u "$work/dir.before" - || fail "reinstalling changed the agent's directory"
    [ -L "$wants" ] || fail "reinstalling dropped the enable link"
    dpkgr -r vokagent
    expect_eq "status after remove" "deinstall ok config-files" "$(status)"
    [ ! -e "$root/usr/bin/vokagent" ] || fail "/usr/bin/vokagent left after remove"
    [ ! -e "$root/usr/lib/systemd/system/vokagent.service" ] || fail "unit left after remove"
    ls -la "$dir" | diff -u "$work/dir.before" - || fail "removing changed the agent's directory"

    # Purge takes only what the agent wrote; the operator's files keep the directory.
    dpkgr -P vokagent
    expect_eq "status after purge" "" "$(status)"
    [ ! -e "$dir/device_token" ] || fail "device_token left after purge"
    [ ! -e "$dir/tool_2.1_amd64.deb" ] || fail "downloaded package left after purge"
    [ -f "$dir/org_token" ] || fail "purge removed the operator's org_token"
    [ -f "$dir/update_service.sh" ] || fail "purge removed the operator's update_service.sh"
    [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "enable link left after purge"

    # With only the agent's own files inside, purge leaves no trace of the directory. An existing
    # directory is taken as it is on installation.
    rm -f "$dir/org_token" "$dir/update_service.sh"
    chmod 0750 "$dir"
    dpkgr -i "$deb"
    expect_eq "existing directory's mode" 750 "$(mode_of "$dir")"
    printf 'device.token.text' >"$dir/device_token"
    dpkgr -r vokagent
    dpkgr -P vokagent
    [ ! -e "$root/usr/local/etc/vok" ] || fail "purge left $(find "$root/usr/local/etc/vok")"
    [ -d "$root/usr/local/etc" ] || fail "purge removed /usr/local/etc itself"

    host_state | diff -u "$work/host.before" - || fail "this machine's own files changed"
}

check_lintian() {
    need lintian
    build_package
    # Errors fail the check; warnings are printed for whoever reads the log.
    lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
    cat "$work/lintian.log"
}

case $check in
    contents) check_contents ;;
    lifecycle) check_lifecycle ;;
    lintian) check_lintian ;;
    *) echo "unknown check $check" >&2; exit 2 ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $check: ok"
