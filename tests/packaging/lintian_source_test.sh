#!/usr/bin/env bash
# lintian on the source package of the tracked files as they are now: the
# debian/ folder (control, rules, copyright, changelog, the maintainer
# scripts) with no error and no warning. The binary packages take minutes to
# build, so scripts/package runs lintian on them instead.
#
#   lintian_source_test.sh SOURCE-DIR
set -euo pipefail
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed: skipped"; exit 77; }
command -v dpkg-source >/dev/null 2>&1 || { echo "dpkg-source is not installed: skipped"; exit 77; }
command -v git >/dev/null 2>&1 && git -C "$1" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "$1 is not a git checkout: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/kestrun"
(cd "$1" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -xf - -C "$work/kestrun"
(cd "$work" && dpkg-source -b kestrun >/dev/null)
lintian --fail-on error,warning "$work"/kestrun_*.dsc
