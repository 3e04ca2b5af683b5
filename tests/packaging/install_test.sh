#!/usr/bin/env bash
# What `cmake --install` lays out and the Debian package `cpack -G DEB` makes
# of it, from a build that is already made (nothing is built here):
#
#   install_test.sh <build folder>
#
# Exit 0 when all holds, 77 (a skip, its reason printed) when a tool is
# missing, 1 otherwise.
set -uo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in systemd-analyze dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

# The layout of a Debian system, below DESTDIR.
dest=$work/dest
DESTDIR=$dest cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
for program in usr/bin/vrk-api usr/bin/vrk-reg usr/bin/vrk-diagnostics usr/sbin/vrk-pairs; do
  [ -x "$dest/$program" ] || fail "no program /$program"
done
for file in lib/systemd/system/vrk-reg.service lib/systemd/system/vrk-reg.socket \
  lib/systemd/system/vrk-pairs@.service usr/lib/systemd/user/vrk-api.service \
  usr/share/doc/vrk/README.md usr/share/doc/vrk/operations.md usr/share/doc/vrk/api.md; do
  [ -f "$dest/$file" ] || fail "no file /$file"
done
# Only the product: no test program, double or benchmark.
extra=$(cd "$dest" && find . -type f | grep -Ev '^\./(usr/bin/vrk-(api|reg|diagnostics)|usr/sbin/vrk-pairs|lib/systemd/system/vrk-(reg\.service|reg\.socket|pairs@\.service)|usr/lib/systemd/user/vrk-api\.service|usr/share/doc/vrk/[A-Za-z]+\.md)$')
[ -z "$extra" ] || fail "installed besides the product: $extra"

# The units, their programs pointed at the installed ones. A unit's own
# warning (an unknown key, a bad value) fails as an error does.
verify() {
  local what=$1; shift
  if ! "$@" >"$work/verify.out" 2>&1 || grep -E 'vrk-(reg|api|pairs)' "$work/verify.out"; then
    cat "$work/verify.out"
    fail "$what"
  fi
}
mkdir -p "$work/system" "$work/user" "$work/run" && chmod 0700 "$work/run"
for unit in vrk-reg.service vrk-reg.socket vrk-pairs@.service; do
  sed "s|/usr/bin/|$dest/usr/bin/|g; s|/usr/sbin/|$dest/usr/sbin/|g" "$dest/lib/systemd/system/$unit" >"$work/system/$unit"
done
cp "$work/system/vrk-pairs@.service" "$work/system/vrk-pairs@1000.service"
verify "systemd-analyze verify of the system units" systemd-analyze verify \
  "$work/system/vrk-reg.socket" "$work/system/vrk-reg.service" "$work/system/vrk-pairs@1000.service"
sed "s|/usr/bin/|$dest/usr/bin/|g" "$dest/usr/lib/systemd/user/vrk-api.service" >"$work/user/vrk-api.service"
verify "systemd-analyze --user verify of the user unit" env XDG_RUNTIME_DIR="$work/run" HOME="$work/home" \
  systemd-analyze --user verify "$work/user/vrk-api.service"

# What the maintainer scripts enable, and disable again, below DESTDIR.
if command -v systemctl >/dev/null; then
  links() { (cd "$dest/etc/systemd" 2>/dev/null && find . -type l | sort); }
  systemctl --root="$dest" enable vrk-reg.socket vrk-pairs@.service >/dev/null 2>&1 || fail "systemctl enable"
  systemctl --root="$dest" --global enable vrk-api.service >/dev/null 2>&1 || fail "systemctl --global enable"
  expected="./system/sockets.target.wants/vrk-reg.socket
./system/user@.service.wants/vrk-pairs@.service
./user/graphical-session.target.wants/vrk-api.service"
  [ "$(links)" = "$expected" ] || fail "enabled: $(links)"
  systemctl --root="$dest" --global disable vrk-api.service >/dev/null 2>&1
  systemctl --root="$dest" disable vrk-reg.socket vrk-reg.service vrk-pairs@.service >/dev/null 2>&1
  [ -z "$(links)" ] || fail "left enabled after disable: $(links)"
fi

# The package: its dependencies from the shared-library scan, both units, the
# maintainer scripts.
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/package/vrk_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  fail "no package made"
else
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for library in libc6 libssl3 libstdc++6 libgrpc++1.51; do
    grep -q "$library (" <<<"$depends" || fail "the package does not depend on $library"
  done
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in ./lib/systemd/system/vrk-reg.service ./lib/systemd/system/vrk-reg.socket \
    ./usr/lib/systemd/user/vrk-api.service ./usr/bin/vrk-api ./usr/bin/vrk-reg ./usr/sbin/vrk-pairs; do
    grep -qxF "$path" <<<"$contents" || fail "the package holds no $path"
  done
  dpkg-deb -e "$deb" "$work/control"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || { fail "no $script"; continue; }
    sh -n "$work/control/$script" || fail "$script is no shell script"
  done
  grep -q 'enable vrk-reg.socket' "$work/control/postinst" || fail "postinst does not enable the socket"
  grep -q 'stop vrk-reg.socket vrk-reg.service' "$work/control/prerm" || fail "prerm leaves the registry running"
fi

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
